/*
 * The filter alone, in memory: bytes per second of stripspan over a
 * corpus file, one megabyte block at a time, as the program moves it.
 * Each block is first copied into a buffer outside the timing, as a read
 * leaves it in the cache.
 * The corpus files come from bench/mkcorpus.py; name them with
 * VARDLE_HEADERS and VARDLE_DENSE (at most their first 256 MiB is used).
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "filter.h"
#include "reference.h"

namespace {

std::vector<unsigned char>
load(const char *var)
{
	std::vector<unsigned char> v;
	const char *name = getenv(var);
	FILE *f;

	if (name == NULL || (f = fopen(name, "rb")) == NULL)
		return v;
	v.resize(256u << 20);
	v.resize(fread(v.data(), 1, v.size(), f));
	fclose(f);
	return v;
}

/*
 * Each block through stripspan, or, for a yardstick on the same blocks,
 * through memcpy.
 */
void
pass(benchmark::State &st, const char *var, bool filter)
{
	const size_t block = 1u << 20;
	std::vector<unsigned char> text = load(var), src(block), dst(block + 1);
	size_t kept = 0;

	if (text.empty()) {
		st.SkipWithError("set the corpus file's variable");
		return;
	}
	for (auto _ : st) {
		int state = copying;
		kept = 0;
		for (size_t at = 0; at < text.size(); at += block) {
			size_t n = std::min(block, text.size() - at);
			st.PauseTiming();
			memcpy(src.data(), text.data() + at, n);
			st.ResumeTiming();
			if (filter)
				kept += stripspan(
				    src.data(), n, dst.data(), &state);
			else {
				memcpy(dst.data(), src.data(), n);
				kept += n;
			}
			benchmark::ClobberMemory();
		}
		benchmark::DoNotOptimize(kept);
	}
	st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) *
	    static_cast<int64_t>(text.size()));
	st.counters["kept%"] = 100.0 * static_cast<double>(kept) /
	    static_cast<double>(text.size());
}

void
characters(benchmark::State &st, const char *var)
{
	std::vector<unsigned char> text = load(var);

	if (text.empty()) {
		st.SkipWithError("set the corpus file's variable");
		return;
	}
	text.resize(std::min(text.size(), size_t{ 32u << 20 }));
	for (auto _ : st) {
		FILE *in = fmemopen(text.data(), text.size(), "r");
		FILE *out = fopen("/dev/null", "w");
		if (in == NULL || out == NULL) {
			st.SkipWithError("cannot open streams");
			return;
		}
		benchmark::DoNotOptimize(refstrip(in, out));
		fclose(in);
		fclose(out);
	}
	st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) *
	    static_cast<int64_t>(text.size()));
}

} // namespace

BENCHMARK_CAPTURE(pass, span_headers, "VARDLE_HEADERS", true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pass, memcpy_headers, "VARDLE_HEADERS", false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pass, span_dense, "VARDLE_DENSE", true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pass, memcpy_dense, "VARDLE_DENSE", false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(characters, headers, "VARDLE_HEADERS")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(characters, dense, "VARDLE_DENSE")
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
