// Strands that cost little to use.
//
// A strand of a type-erased executor (asio::strand<any_io_executor>) is too large for
// any_io_executor's in-place storage, so every executor made from it (each task's and wait's
// executor, each work guard) is a heap allocation, and each handler it runs queries the inner
// executor through type erasure, which allocates again. A strand of the io_context's own
// executor fits in place and is queried directly; `make_strand` gives that one where it can.
//
// Thread-safety: free functions, callable from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace vornalith::rt {

// An executor that runs its handlers one at a time on `executor`'s context, and never at the
// same time as `executor`'s own handlers when that is a strand itself (a strand of it).
boost::asio::any_io_executor make_strand(const boost::asio::any_io_executor& executor);

// True when `executor` is a strand: its handlers already run one at a time.
bool is_strand(const boost::asio::any_io_executor& executor);

}  // namespace vornalith::rt
