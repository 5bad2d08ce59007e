#include "rt/strand.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace vornalith::rt {

namespace {

using IoExecutor = boost::asio::io_context::executor_type;

}  // namespace

boost::asio::any_io_executor make_strand(const boost::asio::any_io_executor& executor) {
  if (const auto* io = executor.target<IoExecutor>()) {
    return boost::asio::any_io_executor(boost::asio::make_strand(*io));
  }
  return boost::asio::any_io_executor(boost::asio::make_strand(executor));
}

bool is_strand(const boost::asio::any_io_executor& executor) {
  return executor.target<boost::asio::strand<IoExecutor>>() != nullptr ||
         executor.target<boost::asio::strand<boost::asio::any_io_executor>>() != nullptr;
}

}  // namespace vornalith::rt
