// The engine's whole treatment of a screen page — parse it into a document,
// take its values as defaults, write the stored values back, rebuild the
// page — against libxml2's HTML parser reading the same page, measured in
// the same run on a generated page of about 1 MiB (5,000 fields of mixed
// kinds with plain text between).
//
// Goal: our full cycle takes at most 0.4 of the time of libxml2's parse alone
// (ratio at most 0.40). Both sides also free what they built, inside the timing.

#include <benchmark/benchmark.h>
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <map>
#include <string>

#include "engine_var.h"
#include "html_form.h"
#include "html_parser.h"
#include "trace.h"

#include "quick_mode.h"
#include "run_times.h"

namespace {

constexpr int kFields = 5000;

void add_field(std::string* page, int i) {
  const std::string n = std::to_string(i);
  switch (i % 7) {
    case 0:
      *page += "<p>Host name " + n + ": <input type=\"text\" name=\"host" + n +
               "\" value=\"target-" + n + ".example\" size=\"30\" class=\"field\"></p>\n";
      break;
    case 1:
      *page += "<p>Password " + n + ": <INPUT TYPE=password NAME=secret" + n +
               " VALUE=\"\" size=12></p>\n";
      break;
    case 2:
      *page += "<input type=hidden name=step" + n + " value=" + n + ">\n";
      break;
    case 3:
      *page += "<input type=\"checkbox\" name=\"feature" + n + "\" value=\"yes\"" +
               (i % 2 ? " checked" : "") + "> Enable feature " + n + "<br>\n";
      break;
    case 4:
      *page += "<input type=\"radio\" name=\"mode" + n + "\" value=\"static\"> Static\n" +
               "<input type=\"radio\" name=\"mode" + n + "\" value=\"dhcp\" checked> DHCP\n" +
               "<input type=\"radio\" name=\"mode" + n + "\" value=\"off\"> Off<br>\n";
      break;
    case 5:
      *page += std::string("<select name=\"iface") + n + "\"" + (i % 2 ? " multiple" : "") +
               ">\n  <option value=\"eth0\" selected>First port</option>\n" +
               "  <option value=\"eth1\">Second port</option>\n" +
               "  <option value=\"wlan0\">Wireless\n" + "  <option>none</option>\n</select>\n";
      break;
    default:
      *page += "<textarea name=\"notes" + n + "\" rows=4 cols=60>Notes for step " + n +
               " &amp; what it changes</textarea>\n";
      break;
  }
}

// The page: a head, one form of kFields fields with a paragraph of plain text
// after each, a tail.
const std::string& test_page() {
  static const std::string page = [] {
    std::string p =
        "Content-type: text/html\n\n<html>\n<head><title>Settings</title></head>\n<body>\n"
        "<h1>Target settings</h1>\n"
        "<form action=\"/cgi-bin/html-gateway\" method=\"post\" name=\"settings\">\n";
    for (int i = 0; i < kFields; ++i) {
      add_field(&p, i);
      p += "<p class=\"help\">Setting " + std::to_string(i) +
           " changes how the target boots; the default suits most boards and can be "
           "kept.</p>\n";
    }
    p += "<input type=\"submit\" name=\"Next\" value=\"Next\">\n</form>\n"
         "<p>Step 4 of 9</p>\n</body>\n</html>\n";
    return p;
  }();
  return page;
}

void BM_OurFullCycle(benchmark::State& state) {
  const std::string& page = test_page();
  engine_var store;
  size_t bytes = 0;
  for (auto _ : state) {
    html_document doc;
    initparser(&doc, page.c_str());
    if (hpparse() != 0) state.SkipWithError("the page did not parse");
    store.updateVars(&doc);
    store.updateDocument(&doc);
    std::string rebuilt = doc.head + (doc.form != nullptr ? doc.form->getHTML() : "") + doc.tail;
    bytes = rebuilt.size();
    benchmark::DoNotOptimize(rebuilt.data());
  }
  state.counters["page_bytes"] = static_cast<double>(page.size());
  state.counters["rebuilt_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}

// Times our parse of `page` alone (the document frees what it built).
void time_our_parse(benchmark::State& state, const std::string& page) {
  for (auto _ : state) {
    html_document doc;
    initparser(&doc, page.c_str());
    if (hpparse() != 0 || doc.form == nullptr) state.SkipWithError("the page did not parse");
    benchmark::DoNotOptimize(doc.form.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}

// Times libxml2's parse of `page`, and its freeing of the tree.
void time_libxml2_parse(benchmark::State& state, const std::string& page) {
  for (auto _ : state) {
    htmlDocPtr doc =
        htmlReadMemory(page.data(), static_cast<int>(page.size()), "page.html", nullptr,
                       HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
    if (doc == nullptr) state.SkipWithError("libxml2 did not parse the page");
    benchmark::DoNotOptimize(doc);
    xmlFreeDoc(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}

// Parse alone, for the breakdown.
void BM_OurParse(benchmark::State& state) { time_our_parse(state, test_page()); }

void BM_Libxml2Parse(benchmark::State& state) { time_libxml2_parse(state, test_page()); }

// A page whose form holds one very long line, as a large inline image
// writes it: the scanner must take it in time linear in its length.
std::string long_line_page(size_t line_bytes) {
  std::string p =
      "Content-type: text/html\n\n<html><body>\n<form name=\"image\" method=\"post\">\n"
      "<img src=\"data:image/png;base64,";
  p.append(line_bytes, 'A');
  p += "\">\n<input type=\"text\" name=\"caption\" value=\"x\">\n</form></body></html>\n";
  return p;
}

void BM_OurParseLongLine(benchmark::State& state) {
  time_our_parse(state, long_line_page(static_cast<size_t>(state.range(0))));
}

void BM_Libxml2ParseLongLine(benchmark::State& state) {
  time_libxml2_parse(state, long_line_page(static_cast<size_t>(state.range(0))));
}

BENCHMARK(BM_Libxml2Parse)->Unit(benchmark::kMillisecond)->MinTime(bench_quick_or(2.0, 0.7));
BENCHMARK(BM_OurParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OurFullCycle)->Unit(benchmark::kMillisecond)->MinTime(bench_quick_or(2.0, 0.7));
// One line of 1 MiB and of 16 MiB: linear time shows as the same bytes per
// second for both.
BENCHMARK(BM_Libxml2ParseLongLine)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurParseLongLine)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

// Keeps each run's real time per iteration, to print the ratio at the end.
class ratio_reporter : public run_time_reporter {
 public:
  void print_ratio() const {
    double peer = 0, ours = 0, parse = 0;
    if (!seconds("BM_Libxml2Parse", &peer) || !seconds("BM_OurFullCycle", &ours)) return;
    peer *= 1e3;  // milliseconds from here on
    ours *= 1e3;
    bool have_parse = seconds("BM_OurParse", &parse);
    parse *= 1e3;
    double mib = static_cast<double>(test_page().size()) / (1024.0 * 1024.0);
    printf("\npage: %zu bytes, %d fields\n", test_page().size(), kFields);
    printf("libxml2 htmlReadMemory parse:          %.2f ms (%.0f MiB/s)\n", peer, mib * 1e3 / peer);
    if (have_parse)
      printf("our parse alone:                       %.2f ms (%.0f MiB/s)\n", parse,
             mib * 1e3 / parse);
    printf("our full cycle (parse, fill, rebuild): %.2f ms (%.0f MiB/s)\n", ours, mib * 1e3 / ours);
    printf("full cycle / libxml2 parse ratio: %.2f (goal: at most 0.40)\n", ours / peer);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The engine's trace goes to standard output; keep it to errors.
  debug = 1;
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio();
  benchmark::Shutdown();
  return 0;
}
