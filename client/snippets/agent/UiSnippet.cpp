// The snippet that lists the game's open menus and what can be clicked in them, as JSON.
#include <stop_token>

#include "client/core/snippets/SnippetRegistry.h"
#include "client/snippets/agent/UiReader.h"
#include "hly/text.h"

namespace Keel::GameAgent {
namespace {

hly::WString ReadUi(std::stop_token) { return hly::Utf8ToUtf16(MenusJson(CollectMenus())); }

const SnippetRuntime::SnippetRegistration uiRegistration("ga_ui", &ReadUi);

}  // namespace
}  // namespace Keel::GameAgent
