// The vMix state reader against pugixml's DOM parse of the same bytes: the
// simulator's small document and a production-sized one (200 inputs, about
// 145 KB). Figures are documents per second and bytes per second of input.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <pugixml.hpp>

#include <string>

#include "../tests/sources/vmix_documents.h"
#include "sources/vmix_xml.h"

namespace {

// pugixml copies the 145 KB document into one block above glibc's mmap
// threshold, so each iteration would map, fault in and unmap fresh pages and
// the figure would measure the allocator, not the parse. Keep such blocks on
// the heap for both readers.
const bool kHeapKept = [] {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  return true;
}();

using tvm::sources::testing::large_document;
using tvm::sources::testing::simulator_document;

void report(benchmark::State& state, const std::string& doc) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["bytes"] = static_cast<double>(doc.size());
}

void read_vmix(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    auto r = tvm::sources::parse_vmix_xml(doc);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  report(state, doc);
}

void read_pugixml(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    pugi::xml_document d;
    const auto result = d.load_buffer(doc.data(), doc.size());
    if (!result) state.SkipWithError(result.description());
    benchmark::DoNotOptimize(d);
  }
  report(state, doc);
}

void BM_VmixXml_Simulator(benchmark::State& state) {
  read_vmix(state, simulator_document());
}
void BM_VmixXml_Large(benchmark::State& state) {
  read_vmix(state, large_document(200));
}
void BM_VmixPugixml_Simulator(benchmark::State& state) {
  read_pugixml(state, simulator_document());
}
void BM_VmixPugixml_Large(benchmark::State& state) {
  read_pugixml(state, large_document(200));
}

}  // namespace

BENCHMARK(BM_VmixXml_Simulator);
BENCHMARK(BM_VmixPugixml_Simulator);
BENCHMARK(BM_VmixXml_Large);
BENCHMARK(BM_VmixPugixml_Large);
