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
// `submit` is given the callback to call with the answer (on the writer's thread).
template <class R, class Submit>
asio::awaitable<CommandResult> from_writer(Submit submit) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(CommandResult)>(
      [submit = std::move(submit)](auto handler) mutable {
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        submit([held](R r) {
          auto ex = asio::get_associated_executor(*held);
          asio::post(ex, [held, result = answer(r)]() mutable { std::move (*held)(std::move(result)); });
        });
      },
      asio::use_awaitable);
}

}  // namespace

void register_file_transfer_history_commands() {
  commands::register_task("record_file_transfer_history", [](Args a) -> asio::awaitable<CommandResult> {
    auto record = a.required<FileTransferHistoryRecord>("record");
    co_return co_await from_writer<FileTransferHistoryList>(
        [record = std::move(record)](HistoryListAnswer done) mutable {
          submit_file_transfer_history_record(std::move(record), std::move(done));
        });
  });
  commands::register_inline("get_file_transfer_history", [](const Args& a) {
    return answer(get_file_transfer_history(a.required<std::string>("deviceId")));
  });
  commands::register_task("clear_file_transfer_history", [](Args a) -> asio::awaitable<CommandResult> {
    auto device_id = a.required<std::string>("deviceId");
    co_return co_await from_writer<FileTransferHistoryStatus>(
        [device_id](HistoryStatusAnswer done) { submit_file_transfer_history_clear(device_id, std::move(done)); });
  });
  commands::register_task("remove_file_transfer_history_record", [](Args a) -> asio::awaitable<CommandResult> {
    auto device_id = a.required<std::string>("deviceId");
    auto record_id = a.required<std::string>("recordId");
    co_return co_await from_writer<FileTransferHistoryStatus>([device_id, record_id](HistoryStatusAnswer done) {
      submit_file_transfer_history_removal(device_id, record_id, std::move(done));
    });
  });
}

}  // namespace service::remote_desk
