#pragma once
// The role of a slot whose connection asked for the admin web interface: one
// request, from its headers to the end of the answer, served on the slot's
// own connection (see serveAdminRequest for the steps).

class Servent;

class AdminSession {
public:
    explicit AdminSession(Servent& slot) : slot(slot) {}
    AdminSession(const AdminSession&) = delete;
    AdminSession& operator=(const AdminSession&) = delete;

    // query: what followed "/admin?" ("" for the root page); http11: the
    // request line said HTTP/1.1, so the answer tells its length; post: a
    // POST, whose body the command reads. Throws StreamException when the
    // connection is gone.
    void serve(const char* query, bool http11 = false, bool post = false);

private:
    Servent& slot;
};
