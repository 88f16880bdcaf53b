// The nginx recipe of contrib/nginx in front of a running node: TLS with a
// throw-away certificate, a stream played through it, the admin pages behind
// their login (the proxy never arrives as the loopback client the node lets in).

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "NodeProcess.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/ServentTestBed.h"
#include "support/TestHttpSource.h"
#include "support/ToolCheck.h"

using namespace std::chrono_literals;

namespace {

const std::string recipe = std::string(VELMORAY_SOURCE_DIR) + "/contrib/nginx/velmoray-proxy.conf";

std::string nginxProgram()
{
    if (programAvailable("nginx")) return "nginx";
    return ::access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "";
}

// nginx in one process on a free loopback port, with a configuration of its
// own in dir that includes the recipe's proxy settings as they stand.
class ThrowAwayNginx {
public:
    ThrowAwayNginx(const std::string& dir, uint16_t nodePort) : dir(dir)
    {
        port = freeLoopbackPort();
        std::filesystem::create_directories(dir + "/temp");
        std::ofstream conf(dir + "/nginx.conf", std::ios::binary);
        conf << "daemon off;\nmaster_process off;\npid " << dir << "/nginx.pid;\n"
             << "error_log " << dir << "/error.log info;\n"
             << "events { worker_connections 64; }\n"
             << "http {\n"
             << "  access_log " << dir << "/access.log;\n"
             << "  client_body_temp_path " << dir << "/temp/body;\n"
             << "  proxy_temp_path " << dir << "/temp/proxy;\n"
             << "  fastcgi_temp_path " << dir << "/temp/fastcgi;\n"
             << "  uwsgi_temp_path " << dir << "/temp/uwsgi;\n"
             << "  scgi_temp_path " << dir << "/temp/scgi;\n"
             << "  upstream velmoray { server 127.0.0.1:" << nodePort << "; }\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << port << " ssl;\n"
             << "    ssl_certificate " << dir << "/cert.pem;\n"
             << "    ssl_certificate_key " << dir << "/key.pem;\n"
             << "    location / { include " << recipe << "; }\n"
             << "  }\n"
             << "}\n";
    }

    bool start()
    {
        const std::string program = nginxProgram();
        if (program.empty() || port == 0) return false;
        if (!process.start({program, "-e", dir + "/error.log", "-p", dir, "-c", dir + "/nginx.conf"},
                           dir + "/nginx.out"))
            return false;
        return waitUntil([&] {
            int fd = connectLoopback(port);
            if (fd >= 0) ::close(fd);
            return fd >= 0 || !process.running();
        }) && process.running();
    }

    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }
    std::string log() const { return readFile(dir + "/nginx.out") + readFile(dir + "/error.log"); }

    std::string dir;
    uint16_t port = 0;
    ChildProcess process;
};

// curl through the proxy, checking the proxy's certificate against the
// throw-away one; gives what curl wrote (-i: the head too).
ToolResult curl(const std::string& dir, const std::string& options, const std::string& url)
{
    return checkWithTool("curl -sS --max-time 20 --cacert " + dir + "/cert.pem " + options + " '" + url + "'", "");
}

TEST(ReverseProxy, NginxServesTheAdminPagesAndAStreamOverTls)
{
    ASSERT_FALSE(nginxProgram().empty()) << "nginx is missing: scripts/install-deps.sh test installs it";
    // The settings the recipe asks for: a password, HTTP Basic logins, and the
    // proxy's address among the filters.
    NodeProcess node{
        "[Server]\r\nforceIP = 127.0.0.1\r\nauthType = http-basic\r\nicyHttpStatus = Yes\r\n"
        "[Privacy]\r\npassword = s3cret\r\n"
        "[Filter]\r\nip = 255.255.255.255\r\nnetwork = Yes\r\n[End]\r\n"
        "[Filter]\r\nip = 127.0.0.1\r\nprivate = Yes\r\nnetwork = Yes\r\ndirect = Yes\r\n[End]\r\n"
        "[Filter]\r\nip = 127.0.0.2\r\nprivate = Yes\r\nnetwork = Yes\r\ndirect = Yes\r\n[End]\r\n"};
    ASSERT_TRUE(node.start()) << node.log();

    // A throw-away certificate for 127.0.0.1, made for this run only.
    const std::string dir = node.dir + "/nginx";
    std::filesystem::create_directories(dir);
    ASSERT_EQ(runProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                          "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", dir + "/key.pem",
                          "-out", dir + "/cert.pem"},
                         dir + "/openssl.log"),
              0)
        << readFile(dir + "/openssl.log");
    ThrowAwayNginx nginx(dir, node.port);
    ASSERT_TRUE(nginx.start()) << nginx.log();

    // A channel that never ends, fetched by the node.
    TestHttpSource source;
    TestHttpSource::Reply stream;
    stream.bytes = TestHttpSource::icyStream(
        TestHttpSource::readFile(std::string(VELMORAY_SOURCE_DIR) + "/tests/fixtures/media/tone.mp3"), 0, "",
        {"content-type: audio/mpeg"});
    stream.repeat = true;
    source.route("/live", stream);
    askNode(node.port, "GET /admin?cmd=fetch&url=" + source.url("/live") +
                           "&name=Proxied&type=MP3&bitrate=128 HTTP/1.0\r\n\r\n");

    // The admin pages: the proxy's clients must log in like any remote client.
    ToolResult bare = curl(dir, "-i", nginx.url("/admin?page=index"));
    EXPECT_EQ(bare.output.rfind("HTTP/1.1 401", 0), 0u) << bare.output << nginx.log();
    ToolResult index = curl(dir, "-i -u admin:s3cret", nginx.url("/admin?page=index"));
    EXPECT_EQ(index.output.rfind("HTTP/1.1 200", 0), 0u) << index.output;
    EXPECT_NE(index.output.find("Velmoray on 127.0.0.1:" + std::to_string(node.port)), std::string::npos);

    std::string id;
    EXPECT_TRUE(waitUntil([&] {
        ToolResult json = curl(dir, "-u admin:s3cret", nginx.url("/admin?cmd=viewjson"));
        id = checkWithTool("jq -r '.channels_relayed.channel[0].id // empty'", json.output).output;
        if (!id.empty() && id.back() == '\n') id.pop_back();
        return id.size() == 32;
    })) << id;

    // A player through the proxy: ffprobe reads an MP3 stream over TLS, checking
    // the certificate, and curl receives its bytes as they come.
    ToolResult probe = checkWithTool("ffprobe -v error -tls_verify 1 -ca_file " + dir +
                                         "/cert.pem -show_entries stream=codec_name -of csv=p=0 '" +
                                         nginx.url("/stream/" + id + ".mp3") + "'",
                                     "");
    EXPECT_EQ(probe.status, 0) << probe.output << nginx.log();
    EXPECT_NE(probe.output.find("mp3"), std::string::npos) << probe.output;
    ToolResult bytes = curl(dir, "--max-time 3 -o " + dir + "/played.mp3 -w '%{http_code}'",
                            nginx.url("/stream/" + id + ".mp3"));
    // The stream never ends, so curl stops at its time limit.
    EXPECT_TRUE(bytes.output.ends_with("200")) << bytes.output;
    struct stat played {};
    ASSERT_EQ(::stat((dir + "/played.mp3").c_str(), &played), 0);
    EXPECT_GT(played.st_size, 16000) << "three seconds of a 128 kbit/s stream";

    // A player asking for titles: answered with an HTTP status line, which
    // nginx passes on as HTTP/1.1 with the icy- headers, and logs no error.
    ToolResult titled = curl(dir, "-i --max-time 3 -H 'Icy-MetaData: 1' -o " + dir + "/titled.mp3 -w '%{http_code}'",
                             nginx.url("/stream/" + id + ".mp3"));
    EXPECT_TRUE(titled.output.ends_with("200")) << titled.output << nginx.log();
    const std::string titledHead = readFile(dir + "/titled.mp3").substr(0, 600);
    EXPECT_EQ(titledHead.rfind("HTTP/1.1 200", 0), 0u) << titledHead;
    EXPECT_NE(titledHead.find("icy-metaint: 8192\r\n"), std::string::npos) << titledHead;
    EXPECT_EQ(nginx.log().find("upstream sent no valid"), std::string::npos) << nginx.log();
    // curl straight at the node takes the answer too (it refuses "ICY 200 OK").
    ToolResult direct = checkWithTool("curl -sS -i --max-time 2 -H 'Icy-MetaData: 1' -o " + dir +
                                          "/direct.mp3 -w '%{http_code}' 'http://127.0.0.1:" +
                                          std::to_string(node.port) + "/stream/" + id + ".mp3'",
                                      "");
    EXPECT_TRUE(direct.output.ends_with("200")) << direct.output;
    EXPECT_EQ(readFile(dir + "/direct.mp3").rfind("HTTP/1.0 200 OK\r\n", 0), 0u);

    // The node saw the proxy's own address (the 401 above shows it was not 127.0.0.1).
    EXPECT_NE(node.log().find("HTTP from 127.0.0.2:"), std::string::npos) << node.log();

    nginx.process.stop();
    EXPECT_EQ(node.stop(SIGTERM), 0);
}

}  // namespace
