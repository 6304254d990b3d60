#include "core/Tavlo.h"

// Skeleton; the run loop lands with the foundation work.
namespace velto {

int Tavlo::sHubRunResultType = 0;
int Tavlo::sHubType = 0;
int Tavlo::sService = 0;

Status Tavlo::Run(const std::map<ConfigName, std::string>&, const std::shared_ptr<Account>&,
                  const std::shared_ptr<INotificationCallback>&, std::function<Status(short)>) {
  return Status::NOT_SUPPORTED;
}

void Tavlo::Stop() {}

std::string Tavlo::GetId() { return std::string(); }

}  // namespace velto
