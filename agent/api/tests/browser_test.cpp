// Headless Chromium against the real listener: the owner's page gets through, a page of another
// origin is stopped by the preflight, a rebinding host name by the Host test.
#include <gtest/gtest.h>

#include "api_fixture.hpp"

namespace velmora::api {
namespace {

using testing::FixtureOptions;
using testing::HostUiFixture;

// Calls the status route and the notice route from the page and writes what it saw into #out.
constexpr std::string_view kCaller = R"(<!doctype html><html><body><pre id="out">pending</pre>
<script>
const q = new URLSearchParams(location.hash.slice(1));
const t = q.get('t'), base = q.get('target') || '/';
(async () => {
  const out = [];
  for (const [name, init] of [
      ['status', {headers: {'x-velmora-token': t}}],
      ['notice', {method: 'POST', body: '{"collapsed":true}',
                  headers: {'x-velmora-token': t, 'Content-Type': 'application/json'}}]]) {
    try {
      const r = await fetch(base + (name === 'status' ? 'api/status' : 'api/notice/collapsed'), init);
      out.push(name + ' ' + r.status + ' ' + await r.text());
    } catch (e) {
      out.push(name + ' failed ' + e.name);
    }
  }
  document.getElementById('out').textContent = out.join('\n');
})();
</script></body></html>)";

std::string browse(const std::string& url, const std::vector<std::string>& extra = {}) {
  velmora::testing::TempDir profile("velmora-chromium");
  std::vector<std::string> argv{"/usr/bin/timeout",
                                "90",
                                "/usr/bin/chromium",
                                "--headless",
                                "--disable-gpu",
                                "--no-sandbox",
                                "--no-first-run",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--user-data-dir=" + profile.path().string(),
                                "--virtual-time-budget=5000",
                                "--dump-dom"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  auto dom = velmora::testing::run(argv, {}, {}, std::chrono::seconds(100)).out;
  auto start = dom.find("<pre id=\"out\">");
  auto end = dom.find("</pre>");
  if (start == std::string::npos || end == std::string::npos) return dom;
  start += 14;
  return dom.substr(start, end - start);
}

FixtureOptions with_caller() {
  FixtureOptions o;
  o.pages["host.html"] = std::string(kCaller);
  return o;
}

TEST(Browser, TheOwnersPageGetsThroughOthersDoNot) {
  HostUiFixture ui(with_caller());
  const std::string fragment = "#t=" + ui.token();

  // Same origin: both calls pass.
  auto own = browse(ui.url() + "host.html" + fragment);
  EXPECT_NE(own.find("status 200 {\"device_id\":\"" + ui.state().identity().device_id),
            std::string::npos)
      << own;
  EXPECT_NE(own.find(R"(notice 200 {"ok":true})"), std::string::npos) << own;
  EXPECT_TRUE(ui.state().notice_collapsed());
  ui.state().set_notice_collapsed(false);

  // A page of another loopback port, even holding the token: the preflight is refused
  // ("bad_origin", checked over curl in the guard tests), so neither call happens.
  HostUiFixture other(with_caller());
  auto foreign = browse(other.url() + "host.html" + fragment + "&target=" + ui.url());
  EXPECT_NE(foreign.find("status failed TypeError"), std::string::npos) << foreign;
  EXPECT_NE(foreign.find("notice failed TypeError"), std::string::npos) << foreign;
  EXPECT_FALSE(ui.state().notice_collapsed());

  // A name rebound to this computer: the page loads, the API refuses its Host.
  auto rebound = browse("http://evil.test:" + std::to_string(ui.port()) + "/host.html" + fragment,
                        {"--host-resolver-rules=MAP evil.test 127.0.0.1"});
  EXPECT_NE(rebound.find(R"(status 403 {"error":"bad_host"})"), std::string::npos) << rebound;
  EXPECT_NE(rebound.find(R"(notice 403 {"error":"bad_host"})"), std::string::npos) << rebound;
  EXPECT_FALSE(ui.state().notice_collapsed());
}

}  // namespace
}  // namespace velmora::api
