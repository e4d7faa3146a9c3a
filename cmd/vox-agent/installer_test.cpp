/*
 * Runs publishedInstall against a live TLS server on the loopback address and checks what is
 * refused, what is run and how each failure reads. The fixture makes a certificate, points
 * SSL_CERT_FILE and the installer address at it, and serves a script that creates a marker file,
 * so the marker's presence tells whether the script ran. Each of its tests sets the address or
 * digest in the environment before the call, since that is where the installer takes both from.
 * The last test needs no server and compares the hint's text alone.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/test_ok.h"
#include "crypto/crypto.h"
#include "installer.h"
#include "testing/site/site.h"
#include "testing_home.h"

namespace vox::agent {
namespace VOX_FILE_LOCAL {

using testing::TempHome;

// A loopback HTTPS server that answers every request with one body.
class scriptServer {
 public:
  // Port 0 in the zeroed address lets the kernel choose, and getsockname reads the choice back for
  // URL(). The thread starts last because serve() uses ctx_ and fd_ at once.
  scriptServer(const standin::site::TestPKI& pki, std::string body) : body_(std::move(body)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, pki.certFile.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, pki.keyFile.c_str(), SSL_FILETYPE_PEM);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is set and the listening socket shut down so that a blocked accept returns and serve()
  // ends. The join must come before SSL_CTX_free, as the thread makes its sessions from ctx_.
  ~scriptServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::string URL() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/updates/node/install.sh";
  }
  int requests() const { return requests_; }

 private:
  // Handles one connection at a time, and counts it only once its handshake is complete: a client
  // that refuses the certificate does not raise requests_.
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        std::string req;
        char buf[1024];
        // A request may arrive in several reads, so they are gathered until the blank line that
        // ends the headers.
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        ++requests_;
        const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " +
                                 std::to_string(body_.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body_;
        SSL_write(ssl, resp.data(), static_cast<int>(resp.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  std::string body_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = standin::site::TestPKI::Make({"localhost"}, {"127.0.0.1"});
    VOX_ASSERT_OK(pki);
    pki_ = std::move(*pki);
    home_.env.Set("SSL_CERT_FILE", pki_->caFile);
    marker_ = home_.root + "/installed";
    // The quotes keep a marker path with white space one word for the shell.
    script_ = "#!/bin/sh\necho installing\ntouch '" + marker_ + "'\n";
    server_ = std::make_unique<scriptServer>(*pki_, script_);
    home_.env.Set("VOX_AGENT_INSTALLER_URL", server_->URL());
  }

  TempHome home_;
  std::unique_ptr<standin::site::TestPKI> pki_;
  std::unique_ptr<scriptServer> server_;
  std::string marker_, script_;
};

// The order of the cases matters: the marker is not removed between them, so the one case that
// runs the script has to stand last.
TEST_F(InstallerTest, RunsOnlyAScriptThatMatchesItsDigest) {
  struct tc {
    const char* what;
    std::string digest;
    std::string errHas;  // empty: it runs
  };
  const std::string right = crypto::SHA256Hex(script_);
  const tc cases[] = {
      {"no digest", "", "installer failed: no installer digest is configured (set "
                        "VOX_AGENT_INSTALLER_SHA256 to the SHA-256 of https://127.0.0.1:"},
      {"wrong digest", std::string(64, '0'),
       "has SHA-256 " + right + ", not the configured " + std::string(64, '0') + "; not run ()"},
      {"no digest form", "abc", "installer failed: installer digest \"abc\" is not a SHA-256 in hex"},
      {"right digest, upper case", [&] {
         // A digest typed in upper case must match too. The cast to unsigned char is needed
         // because toupper is undefined for negative values.
         std::string u = right;
         for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return u;
       }(), ""},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.what);
    home_.env.Set("VOX_AGENT_INSTALLER_SHA256", c.digest);
    Error e = publishedInstall(shell);
    if (c.errHas.empty()) {
      VOX_EXPECT_OK(e);
      EXPECT_TRUE(std::filesystem::exists(marker_));
    } else {
      ASSERT_TRUE(e);
      // rfind with position 0 looks at the start only, so this tests for a prefix.
      EXPECT_EQ(e.text().rfind("installer failed: ", 0), 0u) << e.text();
      EXPECT_NE(e.text().find(c.errHas), std::string::npos) << e.text();
      EXPECT_FALSE(std::filesystem::exists(marker_));
    }
  }
}

TEST_F(InstallerTest, RefusesPlainHTTPAndUntrustedCertificates) {
  // The digest is right throughout this test, so a refusal can come only from the scheme or the
  // certificate.
  home_.env.Set("VOX_AGENT_INSTALLER_SHA256", crypto::SHA256Hex(script_));
  std::string plain = server_->URL();
  // Replaces the five letters of "https", leaving the same host, port and path.
  plain.replace(0, 5, "http");
  home_.env.Set("VOX_AGENT_INSTALLER_URL", plain);
  Error e = publishedInstall(shell);
  EXPECT_NE(e.text().find("is not https"), std::string::npos) << e.text();
  EXPECT_EQ(server_->requests(), 0);

  home_.env.Set("VOX_AGENT_INSTALLER_URL", server_->URL());
  // An empty certificate file leaves no root to trust, so the same address that works elsewhere
  // now fails while fetching.
  home_.env.Set("SSL_CERT_FILE", "/dev/null");
  e = publishedInstall(shell);
  EXPECT_EQ(e.text().rfind("installer failed: fetch ", 0), 0u) << e.text();
  EXPECT_FALSE(std::filesystem::exists(marker_));
}

TEST_F(InstallerTest, AFailingScriptReportsItsOutput) {
  // The digest set below matches this script, so it gets as far as running; its output, final line
  // break included, must appear in the error.
  const std::string failing = "echo half way\nexit 7\n";
  scriptServer other(*pki_, failing);
  home_.env.Set("VOX_AGENT_INSTALLER_URL", other.URL());
  home_.env.Set("VOX_AGENT_INSTALLER_SHA256", crypto::SHA256Hex(failing));
  EXPECT_EQ(publishedInstall(shell).text(), "installer failed: exit status 7 (half way\n)");
}

// The hint is shell text for a person to paste: the address and digest
// are quoted, so they cannot add commands of their own.
TEST(InstallerHint, QuotesWhatItNames) {
  TempHome t;
  EXPECT_EQ(installerHint(),
            "fetch https://vox.invalid/updates/node/install.sh, check it and run it with sh");
  t.env.Set("VOX_AGENT_INSTALLER_URL", "https://x.test/i.sh';rm -rf ~;'");
  t.env.Set("VOX_AGENT_INSTALLER_SHA256", std::string(64, 'a'));
  // Each single quote in the address becomes '\'': close the quoted word, add an escaped quote,
  // open it again. The two spaces before install.sh are the separator sha256sum -c expects.
  EXPECT_EQ(installerHint(),
            "curl -fsSLo install.sh 'https://x.test/i.sh'\\'';rm -rf ~;'\\''' && echo '" +
                std::string(64, 'a') + "  install.sh' | sha256sum -c && sh install.sh");
}

}  // namespace
}  // namespace vox::agent
