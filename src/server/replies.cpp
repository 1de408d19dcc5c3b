/*
 * Shared pieces of the API handlers: the success and error reply builders, the naming of an
 * action's actor, the optional acknowledgement body, the path-parameter refusal text, and
 * change_config. change_config runs a ConfigEdit under the store's writer side. If the edit
 * succeeds, it saves on the blocking pool, announces the change, marks the feed dirty, writes the
 * optional audit row on the pool, and then replies with the edit's object.
 */
#include "server/replies.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"
#include "hub/audit.h"
#include "hub/central_state.h"
#include "runtime/task.h"

namespace tvm::server {

namespace json = records::json;

namespace {

// The longest actor name an audit row takes from a request, in characters.
constexpr std::size_t kMaxActorChars = 60;

}  // namespace

net::Response reply_ok(json::Document value) {
  // Only an object lacking "ok" is touched: {"mode":"demo"} goes out as {"mode":"demo","ok":true},
  // while an array or an object already carrying "ok":false is written as given.
  if (value.is_object() && !value.contains("ok")) value["ok"] = true;
  return net::Response::json(200, json::write_document(value));
}

net::Response reply_error(int status, std::string_view message) {
  json::Document body = json::Document::object();
  body["error"] = std::string(message);
  body["ok"] = false;
  return net::Response::json(status, json::write_document(body));
}

std::string acting_operator(const hub::ConfigStore& config, const std::optional<std::string>& by) {
  if (by) {
    const std::string_view name = base::trim_unicode(*by);
    // A `by` of only spaces trims to empty and falls through to the settings' name; a 70-character
    // name keeps its first 60 UTF-8 characters, not bytes.
    if (!name.empty()) return std::string(base::first_utf8_characters(name, kMaxActorChars));
  }
  return config.read([](const records::Config& c) { return c.settings.operator_; });
}

Expected<std::optional<records::AckReq>, net::Response> take_ack_body(const net::Request& request) {
  std::optional<std::string> content_type;
  const auto view = net::detail::body_view(request, content_type);
  if (!view.ok()) return view.error();
  auto read = records::read_ack_req_body(*view);
  if (!read.ok()) return body_refusal(read.error());
  return std::move(read).value();
}

std::string unparsable_parameter(std::string_view text, std::string_view type_name) {
  return fmt::format("Cannot parse `{}` to a `{}`", text, type_name);
}

boost::asio::awaitable<net::Response> change_config(std::shared_ptr<hub::CentralState> state,
                                                    ConfigEdit edit) {
  // The writer side is held for the change alone.
  auto changed = state->config.update(
      [&](records::Config& config) -> Expected<ConfigChangeDone, net::Response> { return edit(config); });
  // A refused edit returns its own reply and nothing is saved, announced or audited.
  if (!changed.ok()) co_return changed.error();
  ConfigChangeDone done = std::move(changed).value();

  auto save = [state] { return state->config.save_or_warn(); };
  const Result<void> saved = co_await runtime::run_blocking(std::move(save));
  // These run even when the save failed, because the edited configuration is already the one in
  // memory.
  state->config.announce_change();
  state->feed.mark_dirty();

  if (done.audit) {
    // The note is moved into the job, so the audit row outlives this frame; the actor is resolved
    // there as well.
    auto audit = [state, note = std::move(*done.audit)] {
      const std::string actor = acting_operator(state->config, note.by);
      hub::append_audit(state->history, actor, note.action, note.detail);
    };
    co_await runtime::run_blocking(std::move(audit));
  }
  // The change is live either way; the reply says whether config.json has it.
  if (!saved.ok() && done.reply.is_object()) {
    done.reply["saved"] = false;
    done.reply["saveError"] = saved.error();
  }
  co_return reply_ok(std::move(done.reply));
}

}  // namespace tvm::server
