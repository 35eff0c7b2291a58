// The read budget of an object store's batches and reads ahead.
#include "object_store_read_budget.hpp"

#include <algorithm>

#include "object_store_listing.hpp"

namespace tsl::runvault {

std::size_t budgeted_size(const Place& file) {
  return std::min(size_in(file.listed()).value_or(kReadBudgetBytes), kReadBudgetBytes);
}

std::size_t batch_end(const std::vector<Place>& files, std::size_t start) {
  std::size_t end = start;
  std::size_t bytes = 0;
  while (end < files.size() && end - start < kReadBatch) {
    const std::size_t size = budgeted_size(files[end]);
    if (end > start && size > kReadBudgetBytes - bytes) break;
    bytes += size;
    ++end;
  }
  return end;
}

}  // namespace tsl::runvault
