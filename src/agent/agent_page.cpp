/*
 * Returns the agent page's HTML, embedded as web::kAgentHtml.
 */
#include "agent/agent_page.h"

#include "agent/web_resources.h"

namespace tvm::agent {

std::string_view agent_page() {
  return web::kAgentHtml;
}

}  // namespace tvm::agent
