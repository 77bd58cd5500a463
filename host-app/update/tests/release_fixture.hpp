// Test support: a release endpoint over HTTPS with a CA made in the test, and releases signed
// with the minisign tool.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/testing/test_pki.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/script_server.hpp"
#include "protocol/proof.hpp"

namespace velmora::host::update::testing {

namespace fs = std::filesystem;

inline std::string base64_of(const std::string& text) {
  return protocol::base64_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// The release server script over a CA and certificate made here; ended when the owner goes.
class ReleaseServer {
 public:
  explicit ReleaseServer(const fs::path& dir)
      : dir_(prepare(dir)), script_("host-app/update/tests/release_server.py", {dir.string()}) {}
  int port() const { return script_.port(); }
  fs::path ca() const { return dir_ / "ca.pem"; }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port()) + path;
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
  static fs::path prepare(const fs::path& dir) {
    auto pki = agent_testing::TestPki::make("Release Test CA");
    velmora::testing::write_file(dir / "ca.pem", pki.ca_pem);
    velmora::testing::write_file(dir / "server.pem", pki.server_cert_pem + pki.server_key_pem);
    velmora::testing::write_file(dir / "routes.json", "{}");
    return dir;
  }
  fs::path dir_;
  velmora::testing::ScriptServer script_;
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
