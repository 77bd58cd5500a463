// Runs arbitrary paths through the file library's path rules and descriptor walk, under a root
// reached through a link and holding files, folders and links that point inside, outside and at
// themselves. The first byte chooses the mode (bit 0: check links, bit 1: no root); in the rest
// "@R" stands for the root as given and "@C" for its canonical form. A path that resolves under
// the root has only plain names below it, and whatever it opens lies beneath the root.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent/files/path.hpp"
#include "expand.hpp"
#include "platform/testing/files.hpp"

namespace {

using namespace velmora;
namespace fs = std::filesystem;

struct Tree {
  testing::TempDir dir{"velmora-fuzz-path"};
  std::string root;       // a link to the real folder
  std::string canonical;  // the real folder

  Tree() {
    const fs::path real = dir.path() / "real";
    testing::write_file(real / "a.txt", "a");
    testing::write_file(real / "sub" / "b", "b");
    testing::write_file(dir.path() / "outside", "o");
    fs::create_symlink(dir.path(), real / "out");
    fs::create_symlink("../a.txt", real / "sub" / "in");
    fs::create_symlink("loop", real / "loop");
    fs::create_symlink(real, dir.path() / "alias");
    root = (dir.path() / "alias").string();
    canonical = fs::canonical(real).string();
  }
};

const Tree& tree() {
  static const Tree& t = *new Tree();
  return t;
}

// What an open descriptor names must be the root or lie beneath it.
void check_beneath(int fd, const Tree& t) {
  char link[64];
  char target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n < 0) std::abort();
  const std::string_view named(target, static_cast<std::size_t>(n));
  if (named != t.canonical && !named.starts_with(t.canonical + "/")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Tree& t = tree();
  const bool check_links = data[0] & 1;
  const bool rooted = !(data[0] & 2);
  const std::string path =
      fuzzing::expand(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1),
                      {{'R', t.root}, {'C', t.canonical}});
  const std::optional<std::string> root = rooted ? std::optional(t.root) : std::nullopt;
  auto r = files::resolve_path(root, path, check_links);
  if (!r) return 0;
  if (files::check_path_text(r->text)) std::abort();  // what resolves passed the rules
  (void)r->parent_text();
  if (!rooted) return 0;  // beyond the rules, a path without a root is the system's own
  if (r->root != t.canonical) std::abort();
  for (const auto& name : r->below)
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
      std::abort();
  if (auto fd = files::open_path(*r, O_PATH)) check_beneath(fd->get(), t);
  if (auto parent = files::open_parent(*r)) {
    check_beneath(parent->dir.get(), t);
    if (auto fd = files::open_in(*parent, O_PATH)) check_beneath(fd->get(), t);
  }
  if (r->last()) (void)r->sibling("x");
  return 0;
}
