// The shell's pieces that need no display: start parameters, window sizes, the command table and
// its admission with the pinned origin, the bridge's messages and the open-viewer hook.
#include <glib.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "host-app/context/permissions.hpp"
#include "host-app/shell/commands.hpp"
#include "host-app/shell/icon.hpp"
#include "host-app/shell/launch.hpp"
#include "host-app/shell/main_thread.hpp"
#include "host-app/shell/viewer.hpp"
#include "host-app/shell/window_size.hpp"
#include "host-app/shell/windows.hpp"
#include "platform/testing/event_log.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/log_recorder.hpp"

namespace velmora::host::shell {
namespace {

namespace fs = std::filesystem;

CommandCall make_call(std::string name, nlohmann::json args, std::string label = "main",
                      std::string url = {}) {
  CommandCall c;
  c.name = std::move(name);
  c.args = std::move(args);
  c.label = std::move(label);
  c.page_url = std::move(url);
  return c;
}

EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Launch, ArgumentAfterAFlag) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {{"--identity-from", "/a"}, "/a"},
      {{"--identity-from", "/a", "--identity-from", "/b"}, "/a"},  // the first occurrence
      {{"--identity-from", "--x"}, "--x"},                         // unchanged, even "--"
      {{"--identity-from", ""}, ""},
      {{"x", "--identity-from"}, std::nullopt},  // last argument
      {{"--identity-from", "--identity-from"}, "--identity-from"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Args{c.args}.value_after("--identity-from"), c.value)
        << ::testing::PrintToString(c.args);
}

TEST(Launch, ConfigurationPathAndServer) {
  const fs::path fallback = resolve_config_path(Args{}, env_of({{"HOME", "/h"}}));
  ASSERT_FALSE(fallback.empty());
  // An empty VELMORA_CONFIG counts as unset instead of naming the working folder.
  EXPECT_EQ(resolve_config_path(Args{}, env_of({{"VELMORA_CONFIG", ""}})),
            resolve_config_path(Args{}, env_of({})));
  EXPECT_EQ(resolve_config_path(Args{}, env_of({{"VELMORA_CONFIG", "/c/agent.json"}})),
            "/c/agent.json");
  EXPECT_EQ(resolve_config_path(Args{{"--config", "/d/a.json"}},
                                env_of({{"VELMORA_CONFIG", "/c/agent.json"}})),
            "/d/a.json");

  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<std::string> server;
  };
  const std::vector<Case> cases = {
      {{"--server", "wss://a"}, {{"VELMORA_SERVER", "wss://e"}}, "wss://a"},
      {{"--autostart", "--server", "wss://a"}, {{"VELMORA_SERVER", "wss://e"}}, "wss://e"},
      {{"--server", "wss://a", "--autostart"}, {}, std::nullopt},
      {{"--server"}, {{"VELMORA_SERVER", "wss://e"}}, "wss://e"},
      {{}, {{"VELMORA_SERVER", ""}}, ""},  // an empty value is a value
      {{}, {{"VELMORA_SERVER", "\xff"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto launch = resolve_launch(Args{c.args}, env_of(c.env), std::nullopt);
    EXPECT_EQ(launch.server_url, c.server) << ::testing::PrintToString(c.args);
  }

  auto launch = resolve_launch(
      Args{{"--config", "/d/a.json", "--ca-cert", "/ca.pem"}},
      env_of(
          {{"VELMORA_UI_INFO", ""}, {"VELMORA_ENROLL_TOKEN", ""}, {"VELMORA_ACCESS_TOKEN", "tok"}}),
      std::nullopt);
  ASSERT_TRUE(launch.ui);
  EXPECT_EQ(launch.ui->ui_port_file, fs::path("/d/ui-port"));
  EXPECT_FALSE(launch.ui->info_file);
  EXPECT_EQ(launch.enroll_token, "");
  EXPECT_EQ(launch.access_token, "tok");
  EXPECT_EQ(launch.ca_cert, fs::path("/ca.pem"));
}

TEST(Launch, PageFolder) {
  velmora::testing::TempDir dir;
  const auto exe = dir.path();
  EXPECT_EQ(resolve_ui_dir(env_of({{"VELMORA_UI_DIR", "/ui"}}), exe), "/ui");
  // "web-dist" beside the executable counts only with its host.html.
  fs::create_directories(exe / "web-dist");
  const fs::path built_in = resolve_ui_dir(env_of({}), exe);
  EXPECT_NE(built_in, exe / "web-dist");
  fs::create_symlink(exe / "nowhere", exe / "web-dist" / "host.html");  // any entry counts
  EXPECT_EQ(resolve_ui_dir(env_of({}), exe), exe / "web-dist");
  EXPECT_EQ(resolve_ui_dir(env_of({{"VELMORA_UI_DIR", ""}}), exe), exe / "web-dist");
}

TEST(Launch, APageFolderWithoutHostHtmlIsNamedInOneWarning) {
  velmora::testing::TempDir dir;
  auto& logs = velmora::testing::LogRecorder::get();
  logs.take();
  const std::string warning = "WARN host_app: no host.html in the page folder " +
                              dir.path().string() +
                              ": the windows stay blank; VELMORA_UI_DIR sets the folder";
  auto launch =
      resolve_launch(Args{{}}, env_of({{"VELMORA_UI_DIR", dir.path().string()}}), std::nullopt);
  ASSERT_TRUE(launch.ui);
  EXPECT_EQ(launch.ui->ui_dir, dir.path());
  auto lines = logs.take();
  auto warned = [&](const std::string& l) { return l.find(warning) != std::string::npos; };
  EXPECT_EQ(std::ranges::count_if(lines, warned), 1) << ::testing::PrintToString(lines);
  std::ofstream(dir.path() / "host.html") << "<!doctype html>";
  (void)resolve_launch(Args{{}}, env_of({{"VELMORA_UI_DIR", dir.path().string()}}), std::nullopt);
  lines = logs.take();
  EXPECT_EQ(
      std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("WARN"); }), 0)
      << ::testing::PrintToString(lines);
}

TEST(Launch, DisplayReachable) {
  velmora::testing::TempDir dir;
  struct Case {
    std::map<std::string, std::string> env;
    bool reachable;
  };
  const std::vector<Case> cases = {
      {{{"DISPLAY", ":5"}}, true},
      {{}, false},
      {{{"DISPLAY", ""}}, false},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", dir.path().string()}}, false},
      {{{"WAYLAND_DISPLAY", (dir.path() / "x").string()}}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(!no_display_reason(env_of(c.env)).has_value(), c.reachable)
        << ::testing::PrintToString(c.env);
}

TEST(WindowSize, FittedToTheWorkArea) {
  struct Case {
    std::optional<WorkArea> area;
    Size requested, fitted, main_min;
  };
  const std::vector<Case> cases = {
      {WorkArea{1366, 728, 1}, {880, 620}, {880, 620}, {640, 480}},
      {WorkArea{1000, 600, 1}, {880, 620}, {880, 560}, {640, 480}},
      {WorkArea{500, 340, 1}, {880, 620}, {480, 320}, {480, 320}},
      {std::nullopt, {880, 620}, {880, 620}, {640, 480}},
      {WorkArea{2000, 1200, 2}, {880, 620}, {880, 560}, {640, 480}},  // physical pixels / scale
      {WorkArea{1000, 600, 1}, {1280, 800}, {960, 560}, {}},
      {WorkArea{700, 400, 1}, {1280, 800}, {660, 360}, {}},
  };
  for (const auto& c : cases) {
    const Size got = fit_window_size(c.area, c.requested);
    EXPECT_EQ(got, c.fitted) << got.width << "x" << got.height;
    if (c.main_min.width > 0) {
      EXPECT_EQ(main_window_min_size(got), c.main_min);
    }
  }
}

TEST(Commands, ScriptErrorCuts) {
  EXPECT_EQ(cut_js_error("", "s", "p"), std::nullopt);
  EXPECT_EQ(cut_js_error(" \n\t\u3000\n", "s", "p"), std::nullopt);
  auto kept = cut_js_error("boom", "", "");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (JsError{"boom", "", ""}));
  // 8000 characters, not bytes: characters beyond the BMP count as one.
  std::string long_text;
  for (int i = 0; i < 10000; ++i)
    long_text += "\U0001F600";
  auto cut = cut_js_error(long_text, long_text, "a" + long_text);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->message.size(), 8000u * 4);
  EXPECT_EQ(cut->stack.size(), 8000u * 4);
  EXPECT_EQ(cut->page.size(), 1 + 7999u * 4);

  // Through the command: absent and null texts count as empty; another type is refused.
  std::vector<std::pair<std::string, JsError>> recorded;
  auto record = [&](std::string_view label, const JsError& e) {
    recorded.emplace_back(std::string(label), e);
  };
  CommandCall call =
      make_call("report_js_error", {{"message", "m"}, {"page", nullptr}}, "viewer-3");
  EXPECT_EQ(report_js_error(call, record), nlohmann::json(nullptr));
  call.args = {{"stack", "s"}};
  EXPECT_EQ(report_js_error(call, record), nlohmann::json(nullptr));
  call.args = {{"message", 5}};
  EXPECT_FALSE(report_js_error(call, record));
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].first, "viewer-3");
  EXPECT_EQ(recorded[0].second, (JsError{"m", "", ""}));
}

TEST(Commands, QuitOnlyFromMain) {
  int quits = 0;
  auto quit = [&] { ++quits; };
  EXPECT_EQ(quit_app("main", quit), nlohmann::json(nullptr));
  EXPECT_EQ(quit_app("viewer-0", quit), std::unexpected(std::string("not the main window")));
  EXPECT_EQ(quit_app("notice", quit), std::unexpected(std::string("not the main window")));
  EXPECT_EQ(quits, 1);
}

TEST(Commands, OriginOfAUrl) {
  const std::string o = "http://127.0.0.1:4000";
  for (std::string url :
       {"http://127.0.0.1:4000", "http://127.0.0.1:4000/", "http://127.0.0.1:4000/x?y#t=1",
        "http://127.0.0.1:4000#t=1", "http://127.0.0.1:4000?q"})
    EXPECT_TRUE(url_on_origin(o, url)) << url;
  for (std::string url :
       {"http://127.0.0.1:40001/", "http://127.0.0.1:4000@evil.example/", "http://127.0.0.1:400/",
        "https://127.0.0.1:4000/", "http://localhost:4000/", "", "http://127.0.0.1:4000.evil/"})
    EXPECT_FALSE(url_on_origin(o, url)) << url;
  EXPECT_FALSE(url_on_origin("", "http://127.0.0.1:4000/"));
}

// Each case: a window and page, and the answer each command gets.
TEST(Commands, AdmissionWithThePinnedOrigin) {
  auto table = builtin_permission_table();
  ASSERT_TRUE(table) << table.error().full();
  auto origin = std::make_shared<PinnedOrigin>();
  CommandTable commands(*table, origin);
  for (const auto& name : app_commands())
    ASSERT_TRUE(
        commands.set_in_place(name, [](const CommandCall& c) { return nlohmann::json(c.name); }));
  EXPECT_FALSE(
      commands.set_in_place("Quit_app", [](const CommandCall&) { return nlohmann::json(); }));

  auto answer = [&](std::string name, std::string label, std::string url) {
    Answer got = std::unexpected(std::string("no answer"));
    commands.dispatch(make_call(name, nlohmann::json::object(), label, url),
                      [&](Answer a) { got = std::move(a); });
    return got;
  };
  // Before the UI server is bound no loopback page is admitted.
  EXPECT_FALSE(answer("quit_app", "main", "http://127.0.0.1:4000/"));
  origin->set(4000);
  struct Case {
    std::string name, label, url;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"quit_app", "main", "http://127.0.0.1:4000/#t=abc", true},
      {"pick_launch_file", "main", "http://127.0.0.1:4000/", true},
      {"save_write", "viewer-2", "http://127.0.0.1:4000/index.html#device=x", true},
      {"viewer_menu_sync", "viewer-2", "http://127.0.0.1:4000/", true},
      {"report_js_error", "viewer-", "http://127.0.0.1:4000/", true},
      {"quit_app", "main", "http://127.0.0.1:4001/", false},  // another local server
      {"report_js_error", "main", "http://127.0.0.1:4001/", false},
      {"quit_app", "viewer-0", "http://127.0.0.1:4000/", false},
      {"viewer_menu_sync", "main", "http://127.0.0.1:4000/", false},
      {"report_js_error", "notice", "http://127.0.0.1:4000/notice.html", false},
      {"quit_app", "main", "http://localhost:4000/", false},
      {"quit_app", "main", "https://127.0.0.1:4000/", false},
      {"save_begin", "viewer", "http://127.0.0.1:4000/", false},
  };
  for (const auto& c : cases) {
    auto got = answer(c.name, c.label, c.url);
    if (c.admitted)
      EXPECT_EQ(got, nlohmann::json(c.name)) << c.name << " " << c.label << " " << c.url;
    else
      EXPECT_EQ(got, std::unexpected("command " + c.name + " not allowed here"))
          << c.name << " " << c.label << " " << c.url;
  }
  for (std::string name : {"Quit_app", "quit", "", "open_file"})
    EXPECT_EQ(answer(name, "main", "http://127.0.0.1:4000/"),
              std::unexpected(std::string("unknown command")))
        << name;
}

TEST(Commands, ArgumentReaders) {
  CommandCall call = make_call("save_end", {{"id", 7}, {"neg", -1}, {"dir", "/d"}, {"f", 1.5}});
  EXPECT_EQ(u64_arg(call, "id"), 7u);
  EXPECT_FALSE(u64_arg(call, "neg"));
  EXPECT_FALSE(u64_arg(call, "f"));
  EXPECT_FALSE(u64_arg(call, "dir"));
  EXPECT_EQ(u64_arg(call, "none"),
            std::unexpected(std::string("command save_end missing required key none")));
  EXPECT_EQ(text_arg(call, "dir"), "/d");
  EXPECT_FALSE(text_arg(call, "id"));
  auto none = optional_text_arg(call, "none");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(Bridge, Messages) {
  auto call =
      parse_bridge_message(R"({"name":"save_write","headers":{"x-save-id":"+7"},"raw":"AAH/"})");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->name, "save_write");
  EXPECT_EQ(call->headers.at("x-save-id"), "+7");
  EXPECT_EQ(call->raw, (std::vector<std::uint8_t>{0, 1, 255}));
  auto json = parse_bridge_message(R"({"name":"save_end","args":{"id":3}})");
  ASSERT_TRUE(json);
  EXPECT_FALSE(json->raw);
  EXPECT_EQ(json->args, (nlohmann::json{{"id", 3}}));
  for (std::string bad : {"", "[]", "{}", R"({"name":1})", R"({"name":"x","headers":{"a":1}})",
                          R"({"name":"x","raw":5})", "{\"name\":\"x\""})
    EXPECT_FALSE(parse_bridge_message(bad)) << bad;
}

TEST(ViewerHook, RefusesAndNumbers) {
  auto origin = std::make_shared<PinnedOrigin>();
  origin->set(4000);
  velmora::testing::EventLog<std::string> built;  // "label url name thread"
  auto hook =
      make_open_viewer_hook(origin,
                            [&](const std::string& label, const std::string& url,
                                const std::string& name) -> std::expected<void, std::string> {
                              char thread[16] = {};
                              pthread_getname_np(pthread_self(), thread, sizeof thread);
                              built.push(label + " " + url + " " + name + " " + thread);
                              return {};
                            });
  EXPECT_EQ((*hook)("index.html#device=1", "x"),
            std::unexpected(std::string("relative URL without a base")));
  EXPECT_EQ((*hook)("http://127.0.0.1:4001/index.html", "x"),
            std::unexpected(std::string("viewer address is not on the host UI's origin")));
  EXPECT_FALSE((*hook)("http://example.com/", "x"));

  // Two at once: viewer-0 and viewer-1, the refused calls took no number.
  std::barrier start(2);
  std::thread a([&] {
    start.arrive_and_wait();
    EXPECT_TRUE((*hook)("http://127.0.0.1:4000/index.html#a", "A"));
  });
  std::thread b([&] {
    start.arrive_and_wait();
    EXPECT_TRUE((*hook)("http://127.0.0.1:4000/index.html#b", "B"));
  });
  a.join();
  b.join();
  ASSERT_TRUE(built.wait_for_count(2, std::chrono::seconds(10)));
  const auto seen = built.snapshot();
  std::set<std::string> got(seen.begin(), seen.end());
  const bool order1 = got.contains("viewer-0 http://127.0.0.1:4000/index.html#a A open-viewer") &&
                      got.contains("viewer-1 http://127.0.0.1:4000/index.html#b B open-viewer");
  const bool order2 = got.contains("viewer-1 http://127.0.0.1:4000/index.html#a A open-viewer") &&
                      got.contains("viewer-0 http://127.0.0.1:4000/index.html#b B open-viewer");
  EXPECT_TRUE(order1 || order2) << ::testing::PrintToString(seen);
}

// Iterates the default main context until `done` holds, at most 10 s.
template <class P>
bool spin(P done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < until)
    g_main_context_iteration(nullptr, FALSE);
  return done();
}

TEST(MainThread, AnswersFromTheLoopAndGivesUpWithoutIt) {
  // Nobody iterates the loop: the wait ends empty, and the call runs later on its own copy.
  std::atomic<int> late{0};
  auto none = run_on_main([&late] { return ++late; }, std::chrono::milliseconds(50));
  EXPECT_FALSE(none);
  ASSERT_TRUE(spin([&] { return late == 1; }));

  // Another thread's call runs on the thread that iterates the loop.
  const auto loop_thread = std::this_thread::get_id();
  std::optional<bool> ran_here;
  std::atomic<bool> done{false};
  std::thread caller([&] {
    ran_here = run_on_main([&] { return std::this_thread::get_id() == loop_thread; });
    done = true;
  });
  EXPECT_TRUE(spin([&] { return done.load(); }));
  caller.join();
  EXPECT_EQ(ran_here, std::optional<bool>(true));

  // Posts run in the order posted.
  std::vector<int> order;
  for (int i = 0; i < 5; ++i)
    post_to_main([&order, i] { order.push_back(i); });
  EXPECT_TRUE(spin([&] { return order.size() == 5; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Icon, ADiscWithALetter) {
  auto icon = builtin_app_icon();
  ASSERT_TRUE(icon);
  ASSERT_EQ(icon->rgba.size(), 32u * 32 * 4);
  auto pixel = [&](int x, int y) { return &icon->rgba[(y * 32 + x) * 4]; };
  EXPECT_EQ(pixel(0, 0)[3], 0);      // outside the disc: transparent
  EXPECT_EQ(pixel(16, 4)[3], 255);   // inside: opaque
  EXPECT_EQ(pixel(16, 23)[0], 255);  // on the letter: white
  EXPECT_EQ(pixel(16, 4)[0], 0x25);  // beside it: the disc's blue
}

TEST(ViewerHook, TitleAndSize) {
  auto spec = viewer_window_spec("viewer-4", "http://127.0.0.1:1/", "사무실 PC");
  EXPECT_EQ(spec.title, "Velmora · 사무실 PC");
  EXPECT_EQ(spec.min_size, (Size{720, 420}));
  EXPECT_EQ(spec.background, "#0B0C0F");
}

}  // namespace
}  // namespace velmora::host::shell
