// Not a Google Benchmark: one network scan in a process of its own, driven
// by bench/scan_void.sh inside a network namespace where nothing answers, so
// the port checks' deadline is what the scan waits on, as on a LAN of silent
// addresses. Prints the wall time and the process's open-descriptor
// high-water mark, sampled from /proc/self/fd while the scan runs.
//
//   scan_harness FIRST_ADDRESS COUNT

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "sources/local_networks.h"
#include "sources/network_scan.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "uso: scan_harness PRIMEIRO_ENDERECO QUANTIDADE\n");
    return 2;
  }
  const auto first = tvm::sources::parse_dotted_ipv4(argv[1]);
  const long count = std::strtol(argv[2], nullptr, 10);
  if (!first || count <= 0) {
    std::fprintf(stderr, "endereço ou quantidade inválidos\n");
    return 2;
  }
  std::vector<std::string> addresses;
  for (long i = 0; i < count; ++i) {
    addresses.push_back(tvm::sources::dotted_ipv4(*first + static_cast<std::uint32_t>(i)));
  }

  auto runtime = tvm::runtime::build_runtime();
  auto client = std::make_shared<tvm::net::HttpClient>(runtime->io_context());
  const std::size_t parallel = tvm::sources::scan_parallelism();
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const std::size_t before = tvm::sources::open_descriptors();

  std::atomic<bool> done{false};
  std::atomic<std::size_t> high{before};
  std::thread sampler([&] {
    while (!done.load()) {
      const std::size_t now = tvm::sources::open_descriptors();
      std::size_t seen = high.load();
      while (now > seen && !high.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  const auto start = std::chrono::steady_clock::now();
  const auto found = tvm::runtime::block_on(
      *runtime, tvm::sources::scan_for_sources(client, addresses, tvm::sources::ScanPorts(),
                                               tvm::sources::ScanTimings(), parallel));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  done.store(true);
  sampler.join();

  fmt::print("addresses {} found {} parallel {} wall {:.2f} s\n", addresses.size(), found.size(), parallel,
             seconds);
  fmt::print("descriptors before {} high-water {} (limit soft {} hard {})\n", before, high.load(),
             static_cast<unsigned long long>(limit.rlim_cur),
             static_cast<unsigned long long>(limit.rlim_max));
  client.reset();
  runtime->shutdown();
  return 0;
}
