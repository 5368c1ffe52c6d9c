#include "service/remote_desk/files/history_commands.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "commands/dispatcher.h"
#include "service/remote_desk/files/history.h"

namespace service::remote_desk {

namespace {

namespace asio = boost::asio;
using commands::Args;
using commands::CommandResult;

CommandResult answer(const FileTransferHistoryList& r) {
  return r.ok() ? CommandResult::of(*r) : CommandResult::error(r.error());
}

CommandResult answer(const FileTransferHistoryStatus& r) {
  return r.ok() ? CommandResult::null() : CommandResult::error(r.error());
}

// Hands a job to the history writer and waits for its answer without holding a thread: a write
// stuck on the disk holds up this command alone, never the pool the page's other commands use.
// `submit` is given the callback to call with the answer (on the writer's thread). Every object
// lives in a named variable across the wait (no temporary spans a co_await).
template <class R>
asio::awaitable<CommandResult> from_writer(std::function<void(std::function<void(R)>)> submit) {
  auto initiation = [submit = std::move(submit)](auto handler) {
    auto held = std::make_shared<decltype(handler)>(std::move(handler));
    submit([held](R r) {
      auto ex = asio::get_associated_executor(*held);
      asio::post(ex, [held, result = answer(r)]() mutable { std::move (*held)(std::move(result)); });
    });
  };
  CommandResult result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(CommandResult)>(
      initiation, asio::use_awaitable);
  co_return result;
}

}  // namespace

void register_file_transfer_history_commands() {
  commands::register_task("record_file_transfer_history", [](Args a) -> asio::awaitable<CommandResult> {
    auto record = std::make_shared<FileTransferHistoryRecord>(a.required<FileTransferHistoryRecord>("record"));
    std::function<void(HistoryListAnswer)> submit = [record](HistoryListAnswer done) {
      submit_file_transfer_history_record(*record, std::move(done));
    };
    CommandResult result = co_await from_writer<FileTransferHistoryList>(std::move(submit));
    co_return result;
  });
  commands::register_inline("get_file_transfer_history", [](const Args& a) {
    return answer(get_file_transfer_history(a.required<std::string>("deviceId")));
  });
  commands::register_task("clear_file_transfer_history", [](Args a) -> asio::awaitable<CommandResult> {
    const std::string device_id = a.required<std::string>("deviceId");
    std::function<void(HistoryStatusAnswer)> submit = [device_id](HistoryStatusAnswer done) {
      submit_file_transfer_history_clear(device_id, std::move(done));
    };
    CommandResult result = co_await from_writer<FileTransferHistoryStatus>(std::move(submit));
    co_return result;
  });
  commands::register_task("remove_file_transfer_history_record", [](Args a) -> asio::awaitable<CommandResult> {
    const std::string device_id = a.required<std::string>("deviceId");
    const std::string record_id = a.required<std::string>("recordId");
    std::function<void(HistoryStatusAnswer)> submit = [device_id, record_id](HistoryStatusAnswer done) {
      submit_file_transfer_history_removal(device_id, record_id, std::move(done));
    };
    CommandResult result = co_await from_writer<FileTransferHistoryStatus>(std::move(submit));
    co_return result;
  });
}

}  // namespace service::remote_desk
