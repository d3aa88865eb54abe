#include "shell/commands.h"

namespace tovisk::shell {

void CommandTable::add(std::string name, CommandHandler handler) {
  handlers_.insert_or_assign(std::move(name), std::move(handler));
}

bool CommandTable::contains(std::string_view name) const { return handlers_.contains(name); }

void CommandTable::dispatch(const platform::Invocation& call, platform::Settle settle) const {
  const auto it = handlers_.find(call.name);
  if (it == handlers_.end()) {
    settle(std::unexpected("unknown command " + call.name));
    return;
  }
  it->second(call, std::move(settle));
}

}  // namespace tovisk::shell
