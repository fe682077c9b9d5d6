#include "sparse/metis_order.h"

#include <metis.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <vector>

namespace zl {

namespace {

// Heartbeat: calls progress every `every` seconds from a thread of its own
// until it is destroyed; the library call it watches gives no word of its
// own.
class Heartbeat {
 public:
  Heartbeat(const std::function<void(std::int64_t)>& progress, int every) {
    if (!progress || every < 1) return;
    watcher_ = std::thread([this, progress, every] {
      const auto start = std::chrono::steady_clock::now();
      std::unique_lock<std::mutex> lock(m_);
      for (;;) {
        if (cv_.wait_for(lock, std::chrono::seconds(every), [this] { return done_; })) return;
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        progress(static_cast<std::int64_t>(secs.count()));
      }
    });
  }
  ~Heartbeat() {
    if (!watcher_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    watcher_.join();
  }
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watcher_;
};

}  // namespace

SparseStatus metis_order(std::int32_t nsrow, const std::int64_t* ifirst, std::int32_t* ivcol,
                         const std::array<int, 8>& metis_opts, std::int32_t* ivperm, std::int32_t* invprm,
                         int& metis_rc, const std::function<void(std::int64_t)>& progress, int every) {
  // check inputs
  metis_rc = 0;
  if (nsrow < 0) return SparseStatus::BadInput;
  if (nsrow == 0) return SparseStatus::Ok;
  const std::int64_t nadj = ifirst[nsrow] - 1;
  if (ifirst[0] != 1 || nadj < 0) return SparseStatus::BadInput;
  if (nadj + 1 > static_cast<std::int64_t>(std::numeric_limits<idx_t>::max())) return SparseStatus::BadInput;

  // set up: the row starts in the library's index type; the lists are
  // handed over as they are when the types agree
  std::vector<idx_t> xadj, adjcopy, perm, iperm;
  try {
    xadj.resize(static_cast<std::size_t>(nsrow) + 1);
    perm.resize(nsrow);
    iperm.resize(nsrow);
    if constexpr (!std::is_same_v<idx_t, std::int32_t>) adjcopy.assign(ivcol, ivcol + nadj);
  } catch (const std::bad_alloc&) {
    return SparseStatus::NoMemory;
  }
  for (std::int32_t v = 0; v <= nsrow; ++v) xadj[v] = static_cast<idx_t>(ifirst[v]);
  idx_t* adjncy;
  if constexpr (std::is_same_v<idx_t, std::int32_t>)
    adjncy = ivcol;
  else
    adjncy = adjcopy.data();

  idx_t options[METIS_NOPTIONS];
  METIS_SetDefaultOptions(options);
  options[METIS_OPTION_NUMBERING] = 1;
  // debug level 0: the library's parameters and memory statistics are no
  // message for the user's screen
  options[METIS_OPTION_DBGLVL] = 0;
  if (metis_opts[0] != 0) {
    options[METIS_OPTION_NSEPS] = metis_opts[7];
    options[METIS_OPTION_PFACTOR] = metis_opts[6];
  }

  // compute
  idx_t nv = nsrow;
  {
    const Heartbeat beat(progress, every);
    metis_rc = METIS_NodeND(&nv, xadj.data(), adjncy, nullptr, options, perm.data(), iperm.data());
  }
  if (metis_rc != METIS_OK) return metis_rc == METIS_ERROR_MEMORY ? SparseStatus::NoMemory
                                                                   : SparseStatus::OrderingFailed;

  // write
  for (std::int32_t k = 0; k < nsrow; ++k) {
    ivperm[k] = static_cast<std::int32_t>(perm[k]);
    invprm[k] = static_cast<std::int32_t>(iperm[k]);
  }
  return SparseStatus::Ok;
}

}  // namespace zl
