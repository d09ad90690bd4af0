// A fresh strand on the context behind an executor.
//
// Tasks that wait on two things at once (`||`) run on a strand: the losing
// wait is cancelled from the winner's completion, and cancellation hooks
// expect to run on the waiter's own executor. A strand made from an executor
// that is itself a strand would serialise with it, so strands are always made
// on the underlying context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace velmora {

inline boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& executor) {
    using IoExecutor = boost::asio::io_context::executor_type;
    if (auto* strand = executor.target<boost::asio::strand<IoExecutor>>())
        return boost::asio::make_strand(strand->get_inner_executor());
    if (auto* io = executor.target<IoExecutor>()) return boost::asio::make_strand(*io);
    return boost::asio::make_strand(executor);
}

}  // namespace velmora
