// The viewer menu's cost per page sync: reading the state, making the table, and (with a display)
// building the GtkMenuBar and swapping it into a window. Run the GTK case under xvfb-run; the
// resident set after the run shows whether replaced bars are released.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <cstdio>

#include "host-app/menubar/menu_store.hpp"

namespace {

using namespace velmora::host::menubar;

constexpr const char* kState =
    R"({"connected":true,"inputTools":true,"specials":[["ctrl-alt-del","Ctrl+Alt+Del"],)"
    R"(["win","Windows"],["alt-tab","Alt+Tab"],["print","PrtSc"]],"muted":true,)"
    R"("quality":"high","inputMode":"text","follow":true})";

void BM_ReadStateAndTable(benchmark::State& state) {
  for (auto _ : state) {
    auto s = read_menu_state(kState);
    benchmark::DoNotOptimize(menu_table(*s));
  }
}
BENCHMARK(BM_ReadStateAndTable);

long resident_kib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4;
}

void BM_RebuildBarInWindow(benchmark::State& state) {
  auto menu = read_menu_state(kState);
  MenuStore store;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show_all(window);
  GtkWidget* current = nullptr;
  SetMenuBar set = [&](GtkWidget* bar) -> velmora::Status {
    if (current) gtk_container_remove(GTK_CONTAINER(box), current);
    current = bar;
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    return {};
  };
  for (auto _ : state) {
    (void)build_viewer_menu(
        store, "viewer-0", *menu, [](std::string_view) {}, set);
    for (int i = 0; i < 1000 && gtk_events_pending(); ++i)
      gtk_main_iteration_do(FALSE);
  }
  state.counters["rss_kib"] = static_cast<double>(resident_kib());
  gtk_widget_destroy(window);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (gtk_init_check(&argc, &argv))
    benchmark::RegisterBenchmark("BM_RebuildBarInWindow", BM_RebuildBarInWindow)
        ->Unit(benchmark::kMicrosecond);
  else
    std::fprintf(stderr, "no display: the GTK benchmark is left out\n");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
