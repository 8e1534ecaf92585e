#include "commands/commands.hpp"

namespace astrovane {

Result<Json> show_workspace(Api& api) {
  // The empty path addresses the workspace base itself. Access is verified
  // only in the sense that the service answers: a refused token or scope
  // comes back as the failure of its status.
  Call call;
  call.method = Method::Get;
  return api.request(call);
}

}  // namespace astrovane
