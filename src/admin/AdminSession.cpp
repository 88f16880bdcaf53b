/*
 * Hands a slot's connection, node and remote address to serveAdminRequest, after throwing
 * StreamException when the slot has no socket.
 */
#include "admin/AdminSession.h"

#include "admin/AdminRequest.h"
#include "core/Exceptions.h"
#include "servent/Servent.h"

void AdminSession::serve(const char* query, bool http11, bool post)
{
    Socket* connection = slot.socket();
    if (!connection) throw StreamException("Not connected");
    serveAdminRequest(slot.node(), *connection, slot.remoteHost(), query, &slot, http11, post);
}
