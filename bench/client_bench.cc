// The cost of a Client that sends nothing: constructing and destroying one (with its calling
// component name, as applications construct them), and moving one. The state a Client keeps
// lives behind one pointer, so construction is one allocation of it.
#include <benchmark/benchmark.h>

#include <string_view>
#include <utility>

#include "quorvel/client.h"

namespace {

using QuorvelCSC::Client;

void BM_ClientConstruction(benchmark::State& state) {
  for (auto _ : state) {
    Client client(std::string_view("QuorvelCSC"));
    benchmark::DoNotOptimize(&client);
  }
}
BENCHMARK(BM_ClientConstruction);

void BM_ClientMove(benchmark::State& state) {
  Client a(std::string_view("QuorvelCSC"));
  for (auto _ : state) {
    Client b(std::move(a));
    benchmark::DoNotOptimize(&b);
    a = std::move(b);
  }
}
BENCHMARK(BM_ClientMove);

}  // namespace
