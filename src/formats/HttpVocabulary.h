#pragma once
// The fixed texts of every HTTP-style exchange: status lines, protocol prefixes,
// header names (with their colon) and MIME types. Writers and readers both use
// these, so a header is spelt the same way everywhere.

#include "core/Version.h"

// Status lines.
inline constexpr const char* httpStatusOk = "HTTP/1.0 200 OK";
inline constexpr const char* httpStatusFound = "HTTP/1.0 302 Found";
inline constexpr const char* httpStatusBadRequest = "HTTP/1.0 400 Bad Request";
inline constexpr const char* httpStatusUnauthorized = "HTTP/1.0 401 Unauthorized";
inline constexpr const char* httpStatusForbidden = "HTTP/1.0 403 Forbidden";
inline constexpr const char* httpStatusNotFound = "HTTP/1.0 404 Not Found";
inline constexpr const char* httpStatusRequestTimeout = "HTTP/1.0 408 Request Timeout";
inline constexpr const char* httpStatusHeadersTooLarge = "HTTP/1.0 431 Request Header Fields Too Large";
inline constexpr const char* httpStatusUnavailable = "HTTP/1.0 503 Service Unavailable";
inline constexpr const char* icyStatusOk = "ICY 200 OK";  // answer to a broadcast encoder
inline constexpr const char* rtspStatusOk = "RTSP/1.0 200 OK";

// Prefixes that classify a first line.
inline constexpr const char* httpProtocolPrefix = "HTTP/1.";
inline constexpr const char* rtspProtocolPrefix = "RTSP/1.";

// Header names, written with their colon.
inline constexpr const char* headerServer = "Server:";
inline constexpr const char* headerUserAgent = "User-Agent:";
inline constexpr const char* headerContentType = "Content-Type:";
inline constexpr const char* headerCacheControl = "Cache-Control:";
inline constexpr const char* headerConnection = "Connection:";
inline constexpr const char* headerSetCookie = "Set-Cookie:";
inline constexpr const char* headerCookie = "Cookie:";
inline constexpr const char* headerHost = "Host:";
inline constexpr const char* headerAccept = "Accept:";
inline constexpr const char* headerContentLength = "Content-Length:";

// MIME types. Some content is announced under two names, so both are kept.
inline constexpr const char* mimeMp3 = "audio/mpeg";
inline constexpr const char* mimeXMp3 = "audio/x-mpeg";
inline constexpr const char* mimeOgg = "application/ogg";
inline constexpr const char* mimeXOgg = "application/x-ogg";
inline constexpr const char* mimeAudioOgg = "audio/ogg";  // what current encoders name Ogg Opus and Vorbis
inline constexpr const char* mimeMov = "video/quicktime";
inline constexpr const char* mimeMpeg = "video/mpeg";
inline constexpr const char* mimeNsv = "video/nsv";
inline constexpr const char* mimeAsf = "video/x-ms-asf";
inline constexpr const char* mimeAsx = "video/x-ms-asf";  // ASX playlists share the ASF type
inline constexpr const char* mimeMmsFramed = "application/x-mms-framed";
inline constexpr const char* mimeHtml = "text/html";
inline constexpr const char* mimeXml = "text/xml";
inline constexpr const char* mimeText = "text/plain";
inline constexpr const char* mimeM3u = "audio/mpegurl";
inline constexpr const char* mimeXM3u = "audio/x-mpegurl";
inline constexpr const char* mimePls = "audio/x-scpls";
inline constexpr const char* mimeSdp = "application/sdp";
inline constexpr const char* mimeVelmoray = "application/x-velmoray";
inline constexpr const char* mimeBinary = "application/binary";
