/*
 * The filter alone, in memory: bytes per second of stripspan over a
 * corpus file, a block at a time.  Each block is first copied into the
 * block buffer, as a read leaves it in the cache, and its kept text goes
 * on after what is waiting in an output buffer that a piece leaves as
 * the program's writes do; only stripspan is timed, by the clock around
 * each call, so that small blocks cost nothing extra to time.  The
 * program's own sizes (128 KiB in, 2 MiB pieces out) come first, then
 * one megabyte in and out, as earlier figures were taken.
 * The corpus files come from bench/mkcorpus.py; name them with
 * VARDLE_HEADERS and VARDLE_DENSE (at most their first 256 MiB is used).
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "filter.h"
#include "platform.h"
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

/* n bytes and up to the next page, on pages. */
unsigned char *
pages(size_t n)
{
	return static_cast<unsigned char *>(
	    alignedalloc((n + 4095) / 4096 * 4096, 4096));
}

/*
 * Each block through stripspan, or, for a yardstick on the same blocks,
 * through memcpy, into an output buffer that holds a piece of the given
 * size and the block after it.
 */
void
pass(benchmark::State &st, const char *var, bool filter, size_t block,
    size_t piece)
{
	using clock = std::chrono::steady_clock;
	std::vector<unsigned char> text = load(var);
	/* Page-aligned, as the program's are; memcpy is slower off pages. */
	unsigned char *src = pages(block), *dst = pages(piece + block + 1);
	size_t kept = 0, have = 0;

	if (text.empty() || src == NULL || dst == NULL) {
		st.SkipWithError("set the corpus file's variable");
		alignedfree(src);
		alignedfree(dst);
		return;
	}
	for (auto _ : st) {
		clock::duration spent{};
		int state = copying;
		kept = 0;
		for (size_t at = 0; at < text.size(); at += block) {
			size_t n = std::min(block, text.size() - at), k = n;
			memcpy(src, text.data() + at, n);
			clock::time_point t0 = clock::now();
			if (filter)
				k = stripspan(src, n, dst + have, &state);
			else
				memcpy(dst + have, src, n);
			benchmark::ClobberMemory();
			spent += clock::now() - t0;
			kept += k;
			/* A piece is full: the program writes it out here. */
			have += k;
			if (have >= piece) {
				memmove(dst, dst + piece, have - piece);
				have -= piece;
			}
		}
		st.SetIterationTime(
		    std::chrono::duration<double>(spent).count());
	}
	benchmark::DoNotOptimize(dst);
	alignedfree(src);
	alignedfree(dst);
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

/* The program's sizes, and the megabyte of earlier figures. */
constexpr size_t piece = size_t{ writeblocks } * defblock, mib = 1u << 20;

BENCHMARK_CAPTURE(pass, span_headers, "VARDLE_HEADERS", true, defblock, piece)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(
    pass, memcpy_headers, "VARDLE_HEADERS", false, defblock, piece)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pass, span_dense, "VARDLE_DENSE", true, defblock, piece)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pass, memcpy_dense, "VARDLE_DENSE", false, defblock, piece)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pass, span_headers_1M, "VARDLE_HEADERS", true, mib, mib)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pass, memcpy_headers_1M, "VARDLE_HEADERS", false, mib, mib)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pass, span_dense_1M, "VARDLE_DENSE", true, mib, mib)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pass, memcpy_dense_1M, "VARDLE_DENSE", false, mib, mib)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(characters, headers, "VARDLE_HEADERS")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(characters, dense, "VARDLE_DENSE")
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
