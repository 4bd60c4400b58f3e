// The C library's heap as the agent runs it.
//
// `ConfigureHeap` is called once at the start of main, before any thread is
// started; the benchmarks of the delivery roads call it too, so that they
// measure the heap the agent runs with.
//
// Two malloc arenas serve the agent's few dozen mostly idle threads: one arena
// per thread would keep a partly used heap for each of them. glibc's trim and
// mmap thresholds keep their adaptive defaults: once a batch's log line is
// written without copies, raising them bought no delivery rate
// (bench_update, bench_batch, bench_ingest at INFO) and would only keep more
// freed memory resident. The local API fixes them lower when its first
// listener starts (http/httplib/server.cpp): a request body of many megabytes
// would otherwise raise the adaptive ones and stay in the heaps.
#pragma once

namespace common {

void ConfigureHeap();

}  // namespace common
