// Test support: a release endpoint over HTTPS with a CA made in the test, and releases signed
// with the minisign tool.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/testing/test_pki.hpp"
#include "platform/testing/files.hpp"
#include "protocol/proof.hpp"

namespace velmora::host::update::testing {

namespace fs = std::filesystem;

inline std::string base64_of(const std::string& text) {
  return protocol::base64_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// The release server script run with Debian's interpreter; killed when the owner goes.
class ReleaseServer {
 public:
  explicit ReleaseServer(const fs::path& dir) : dir_(dir) {
    auto pki = runtime::testing::TestPki::make("Release Test CA");
    velmora::testing::write_file(dir_ / "ca.pem", pki.ca_pem);
    velmora::testing::write_file(dir_ / "server.pem", pki.server_cert_pem + pki.server_key_pem);
    routes({});
    const char* src = std::getenv("VELMORA_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/host-app/update/tests/release_server.py";
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execl("/usr/bin/python3", "python3", script.c_str(), dir_.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[64] = {};
    if (f && std::fgets(line, sizeof line, f)) port_ = std::atoi(line);
    if (f) std::fclose(f);
  }
  ~ReleaseServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  fs::path ca() const { return dir_ / "ca.pem"; }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  void routes(const nlohmann::json& r) const {
    velmora::testing::write_file(dir_ / "routes.json", r.dump());
  }
  // The request lines ("path accept") so far.
  std::vector<std::string> requests() const {
    std::ifstream in(dir_ / "requests.log");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
      out.push_back(l);
    return out;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A minisign key pair made with the tool, and signatures of files with it.
class Signer {
 public:
  explicit Signer(const fs::path& dir) : dir_(dir) {
    ok_ = run("minisign -G -W -f -p '" + (dir_ / "key.pub").string() + "' -s '" +
              (dir_ / "key.sec").string() + "'");
  }
  bool ok() const { return ok_; }
  // The public-key file's text and the updater's form of it (Base64 of the file).
  std::string key_file() const { return velmora::testing::read_file(dir_ / "key.pub"); }
  std::string pubkey() const { return base64_of(key_file()); }
  // The signature file of `file` with the trusted comment; `legacy` signs the file itself.
  std::string sign(const fs::path& file, const std::string& trusted, bool legacy = false) const {
    fs::path sig = file.string() + ".minisig";
    fs::remove(sig);
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + (dir_ / "key.sec").string() +
        "' -m '" + file.string() + "' -x '" + sig.string() + "' -t '" + trusted + "'");
    return velmora::testing::read_file(sig);
  }

 private:
  static bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  fs::path dir_;
  bool ok_ = false;
};

}  // namespace velmora::host::update::testing
