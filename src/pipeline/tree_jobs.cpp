#include "tree_jobs.h"

#include <torch/torch.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tovra/io/weights.h"
#include "tovra/pipeline/report.h"
#include "tovra/rssp/bundle.h"
#include "tovra/runtime/cpu_allocator.h"
#include "tovra/utils/atomic_file.h"
#include "tovra/utils/display.h"
#include "tovra/utils/interrupt.h"

namespace tovra::pipeline {
namespace fs = std::filesystem;
using utils::println;

namespace {

constexpr int64_t kRouter = RunFolder::kRouterPart;  // the member index of a node's router job

struct Job {
  std::string node;
  int64_t member = 0;  // kRouter for the router
  int64_t cost = 0;    // epochs, for the order
};

std::string job_file_stem(const Job& job) { return RunFolder::part_name(job.node, job.member); }

std::string job_text(const Job& job, int64_t members) {
  return job.member == kRouter ? fmt::format("node '{}' router", job.node)
                               : fmt::format("node '{}' ensemble {}/{}", job.node, job.member + 1, members);
}

// A job's result: the member (as a one-member TrainedNode) or the router, and what commit
// needs besides (scores and history rows), in PyTorch's format.
struct JobResult {
  rssp::TrainedNode part;
  nlohmann::json info;  // node, member, rank, seconds, best_val_miou, best_epoch, early_stopped, history
};

c10::IValue result_ivalue(const JobResult& r) {
  c10::impl::GenericDict dict(c10::StringType::get(), c10::AnyType::get());
  dict.insert("part", rssp::to_ivalue(r.part));
  dict.insert("info", r.info.dump());
  return dict;
}

nlohmann::json history_json(const std::vector<rssp::HistoryRow>& rows) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& row : rows) {
    nlohmann::json values = {row.epoch, row.loss, row.val_loss};
    for (double v : row.metrics.as_array()) values.push_back(v);
    out.push_back(values);
  }
  return out;
}

std::vector<rssp::HistoryRow> history_rows(const nlohmann::json& rows, const std::string& node, int64_t member,
                                           const std::string& what) {
  if (!rows.is_array()) throw std::runtime_error(what + " holds no history rows");
  std::vector<rssp::HistoryRow> out;
  for (const auto& values : rows) {
    if (!values.is_array() || values.size() != 10 || !values[0].is_number_integer()) {
      throw std::runtime_error(what + " holds a damaged history row");
    }
    for (std::size_t i = 1; i < 10; ++i) {
      if (!values[i].is_number()) throw std::runtime_error(what + " holds a damaged history row");
    }
    rssp::NodeMetrics m{values[3].get<double>(), values[4].get<double>(), values[5].get<double>(), values[6].get<double>(),
                        values[7].get<double>(), values[8].get<double>(), values[9].get<double>()};
    out.push_back(rssp::HistoryRow{node, member, values[0].get<int64_t>(), values[1].get<double>(),
                                   values[2].get<double>(), m});
  }
  return out;
}

// Checks that a worker reads the scene rank 0 reads: sizes, labels and split.
// The cube's sum, band by band (no double copy of a large cube), to nine digits: ranks that
// sum with other thread counts agree.
std::string data_sum(const torch::Tensor& data) {
  double sum = 0.0;
  for (int64_t b = 0; b < data.size(0); ++b) sum += data[b].to(torch::kDouble).sum().item<double>();
  return fmt::format("{:.9g}", sum);
}

nlohmann::json scene_fingerprint(const Scene& scene) {
  return {{"sizes", {scene.data.size(0), scene.data.size(1), scene.data.size(2)}},
          {"labels", scene.labels.sum().item<int64_t>()},
          {"train", scene.train_coords.size(0)},
          {"train_sum", scene.train_coords.sum().item<int64_t>()},
          {"val", scene.val_coords.size(0)},
          {"val_sum", scene.val_coords.sum().item<int64_t>()},
          {"data_sum", data_sum(scene.data)}};
}

// ---------------------------------------------------------------------------------------
// What peers send, checked in one place. A peer that knows the run's token is a member of
// the run (runtime/store.h), but what it sends is still read as outside bytes: with the
// bounded readers of files, and against what this rank knows of the run.

// The names of the settings in which `mine` and `theirs` differ.
std::string differing_settings(const nlohmann::json& mine, const nlohmann::json& theirs) {
  std::string names;
  if (!mine.is_object() || !theirs.is_object()) return "all";
  for (const auto& item : mine.items()) {
    if (!theirs.contains(item.key()) || theirs[item.key()] != item.value()) names += (names.empty() ? "" : ", ") + item.key();
  }
  for (const auto& item : theirs.items()) {
    if (!mine.contains(item.key())) names += (names.empty() ? "" : ", ") + item.key();
  }
  return names.empty() ? "none" : names;
}

// A worker: what rank 0 published for a run, checked against this rank's scene, settings and
// way of sharing ("jobs", or "tiles" for a tiled run).
nlohmann::json published_run(runtime::WorkerGroup& group, const std::string& run_key, const Scene& scene,
                             const nlohmann::json& settings, const std::string& mode) {
  group.wait_for(run_key + "/jobs");
  const std::vector<char> bytes = group.get(run_key + "/jobs");
  nlohmann::json published;
  try {
    published = parse_json(std::string(bytes.begin(), bytes.end()), "rank 0's run");
  } catch (const std::invalid_argument&) {
    throw std::runtime_error("rank 0 published no run this rank can read");
  }
  if (!published.is_object() || !published.contains("tree") || !published.contains("scene") ||
      !published.contains("settings")) {
    throw std::runtime_error("rank 0 published no run this rank can read (an older tovra on rank 0?)");
  }
  if (published.value("mode", std::string("jobs")) != mode) {
    throw std::runtime_error(fmt::format("rank {} was started with other settings than rank 0 (--tile-size): the same "
                                         "command is needed on every rank", group.rank()));
  }
  if (published.at("settings") != settings) {
    throw std::runtime_error(fmt::format("rank {} was started with other settings than rank 0 ({}): the same command "
                                         "is needed on every rank",
                                         group.rank(), differing_settings(published.at("settings"), settings)));
  }
  if (published.at("scene") != scene_fingerprint(scene)) {
    throw std::runtime_error(fmt::format("rank {} reads another scene or split than rank 0: the same files and "
                                         "settings are needed on every machine", group.rank()));
  }
  return published;
}

// The jobs rank 0 published, each of a node of its tree.
std::vector<Job> parse_jobs(const nlohmann::json& jobs, const std::map<std::string, const rssp::ClassTreeNode*>& nodes) {
  if (!jobs.is_array()) throw std::runtime_error("rank 0 published no job list");
  std::vector<Job> out;
  for (const auto& j : jobs) {
    if (!j.is_object() || !j.contains("node") || !j["node"].is_string() || !j.contains("member") ||
        !j["member"].is_number_integer() || nodes.count(j["node"].get<std::string>()) == 0 ||
        j["member"].get<int64_t>() < kRouter) {
      throw std::runtime_error("rank 0 published a job this rank cannot read");
    }
    out.push_back(Job{j["node"].get<std::string>(), j["member"].get<int64_t>(), 0});
  }
  return out;
}

// A job's result (from a worker, or a member checkpoint a resumed run finds), checked against
// the job and the run: the node and member it names, the classes and numbers of the node's
// network (its weights against those numbers, see rssp::trained_node_from_ivalue), the shape
// of its scores and history, and, from a worker, the run's settings it was trained with.
JobResult checked_result(const c10::IValue& value, const Job& job, const rssp::ClassTreeNode& node,
                         const TreeJobInputs& in, const std::string& what, bool from_peer) {
  if (!value.isGenericDict()) throw std::runtime_error(what + " is not a job result");
  const auto dict = value.toGenericDict();
  if (!dict.contains("part") || !dict.contains("info") || !dict.at("info").isString()) {
    throw std::runtime_error(what + " is not a job result");
  }
  JobResult r;
  try {
    r.part = rssp::trained_node_from_ivalue(dict.at("part"), what);
    r.info = parse_json(dict.at("info").toStringRef(), what);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(e.what());
  }
  const bool member = job.member != kRouter;
  const nlohmann::json& i = r.info;
  const auto number = [&](const char* key) { return i.contains(key) && i[key].is_number(); };
  if (!i.is_object() || !i.contains("node") || !i["node"].is_string() || i["node"].get<std::string>() != job.node ||
      !i.contains("member") || !i["member"].is_number_integer() || i["member"].get<int64_t>() != job.member ||
      !i.contains("history") || !i["history"].is_array() || !i.contains("rank") || !i["rank"].is_number_integer() ||
      !number("seconds") ||
      (member && (!number("best_val_miou") || !i.contains("best_epoch") || !i["best_epoch"].is_number_integer() ||
                  !i.contains("early_stopped") || !i["early_stopped"].is_boolean()))) {
    throw std::runtime_error(what + " does not hold " + job_file_stem(job));
  }
  if (from_peer && (!i.contains("settings") || i["settings"] != in.settings)) {
    throw std::runtime_error(what + " was trained with other settings than this run (" +
                             differing_settings(in.settings, i.value("settings", nlohmann::json())) + ")");
  }
  const rssp::NodeOptions& o = in.options;
  const rssp::TrainedNode& p = r.part;
  const bool shaped = p.node_classes == node.classes && p.num_bands == in.scene.num_bands &&
                      p.num_filters == o.num_filters && p.num_blocks == o.num_blocks &&
                      p.base_filters == o.base_filters && p.d_model == o.ssm_d_model &&
                      (member ? p.forests.size() == 1 && !p.router_state : p.forests.empty() && p.router_state.has_value());
  const bool members_shaped =
      std::all_of(p.forests.begin(), p.forests.end(), [&](const rssp::ForestEntry& f) {
        return f.num_filters == o.num_filters && f.num_blocks == o.num_blocks && f.base_filters == o.base_filters;
      });
  if (!shaped || !members_shaped) {
    throw std::runtime_error(what + " is not the run's " + job_file_stem(job) +
                             " (its classes, bands or network sizes differ from the run's)");
  }
  history_rows(i["history"], job.node, job.member, what);  // every row readable
  return r;
}

// Whether job `job` starts from the root's members (a member below the root, with warm starts).
bool needs_warm(const Job& job, const rssp::NodeOptions& o) {
  return o.warm_start_epochs > 0 && job.node != "root" && job.member != kRouter;
}

// The root's member that member `member` of a node below it starts from.
int64_t warm_index(int64_t member, int64_t root_members) { return std::min(member, root_members - 1); }

// A root member, from its job result's bytes, as the one-forest node a warm start reads
// (see rssp::NodeOptions::warm_start_from).
std::shared_ptr<const rssp::TrainedNode> warm_node(const std::vector<char>& bytes, int64_t member) {
  const std::string what = fmt::format("the root's member {}", member + 1);
  const c10::IValue value = io::ivalue_from_bytes(bytes, what);
  if (!value.isGenericDict() || !value.toGenericDict().contains("part")) throw std::runtime_error(what + " is not a job result");
  auto node = std::make_shared<rssp::TrainedNode>(rssp::trained_node_from_ivalue(value.toGenericDict().at("part"), what));
  if (node->forests.size() != 1) throw std::runtime_error(what + " is not one member");
  return node;
}

JobResult run_job(const Job& job, const rssp::ClassTreeNode& node, const TreeJobInputs& in, int rank,
                  std::shared_ptr<const rssp::TrainedNode> warm,
                  const std::function<void(const rssp::HistoryRow&)>& on_row = {}) {
  runtime::release_cached_cpu_memory();  // the blocks cached for the last job's sizes
  rssp::NodeOptions o = in.options;
  o.node_id = job.node;
  o.out_dir.reset();  // rank 0 writes the history, in order
  o.warm_start_from = std::move(warm);
  const double start = rssp::wall_seconds();
  JobResult r;
  r.info = {{"node", job.node}, {"member", job.member}, {"rank", rank}, {"settings", in.settings}};
  if (job.member == kRouter) {
    auto router = rssp::train_node_router(node, in.scene.labels, in.scene.train_coords, in.scene.val_coords,
                                          in.fingerprints(), o);
    r.part = rssp::assemble_node(node, in.scene.num_bands, {}, std::move(router), o);
    r.info["history"] = nlohmann::json::array();
  } else {
    rssp::MemberResult m = rssp::train_member(node, in.scene.data, in.scene.labels,
                                              static_cast<int64_t>(in.scene.classes.size()), in.scene.train_coords,
                                              in.scene.val_coords, job.member, o, on_row);
    r.info["best_val_miou"] = m.best_val_miou;
    r.info["best_epoch"] = m.best_epoch;
    r.info["early_stopped"] = m.early_stopped;
    r.info["history"] = history_json(m.history);
    std::vector<rssp::ForestEntry> forests;
    forests.push_back(std::move(m.forest));
    r.part = rssp::assemble_node(node, in.scene.num_bands, std::move(forests), std::nullopt, o);
  }
  r.info["seconds"] = rssp::wall_seconds() - start;
  return r;
}

// Claims of a run's jobs, the same on every rank: a rank takes job k by setting its claim
// (the store sets a key once); the counter hands out each job once in order, and a job whose
// claim rank 0 took back (its rank was lost) or that nobody took is found by looking over the
// claims again whenever rank 0 offers something new (a released job, a root member that
// warm starts wait for).
class Claims {
 public:
  Claims(runtime::WorkerGroup& group, std::string run_key, std::size_t count, int rank,
         std::function<bool(std::size_t)> ready)
      : group_(group), run_key_(std::move(run_key)), count_(count), rank_(std::to_string(rank)), ready_(std::move(ready)) {}

  std::optional<std::size_t> next() {
    while (!counter_done_) {
      const int64_t k = group_.add(run_key_ + "/next", 1) - 1;
      if (k < 0 || k >= static_cast<int64_t>(count_)) {
        counter_done_ = true;
        break;
      }
      if (ready_(static_cast<std::size_t>(k)) && take(static_cast<std::size_t>(k))) return static_cast<std::size_t>(k);
    }
    const int64_t offers = group_.add(run_key_ + "/offers", 0);
    if (offers == offers_seen_) return std::nullopt;
    for (std::size_t k = 0; k < count_; ++k) {
      if (ready_(k) && take(k)) return k;  // and look again next time
    }
    offers_seen_ = offers;
    return std::nullopt;
  }

 private:
  // A claim that holds this rank's mark already is one this rank took before.
  bool take(std::size_t k) {
    if (taken_.count(k) != 0) return false;
    if (!group_.set_once(fmt::format("{}/claim/{}", run_key_, k), std::vector<char>(rank_.begin(), rank_.end()))) {
      return false;
    }
    taken_.insert(k);
    return true;
  }
  std::set<std::size_t> taken_;
  runtime::WorkerGroup& group_;
  std::string run_key_;
  std::size_t count_;
  std::string rank_;
  std::function<bool(std::size_t)> ready_;
  bool counter_done_ = false;
  int64_t offers_seen_ = -1;
};

}  // namespace

struct TreePlan {
  TreeSharing sharing = TreeSharing::alone;
  rssp::ClassTreeNode tree;
  std::set<std::string> finished;
  std::vector<std::pair<std::string, const rssp::ClassTreeNode*>> nodes;  // into `tree`
  std::map<std::string, const rssp::ClassTreeNode*> by_name;
  std::vector<Job> jobs;
  runtime::WorkerGroup* group = nullptr;
  std::string run_key;
  const TreeJobInputs* in = nullptr;
  RunFolder folder{fs::path()};
  double start = 0.0;
  double node_start = 0.0;  // when the node in training began (one node after another)
  int64_t root_members = 0;

  // Shared by rank 0's main thread and its receiver, under `mutex`.
  std::mutex mutex;
  std::map<std::string, std::map<int64_t, JobResult>> results;  // node → member → result
  std::vector<bool> collected, mine;
  std::size_t collected_count = 0;
  std::map<int64_t, std::vector<char>> warm_bytes_of;                 // root member → its result's bytes
  std::map<int64_t, std::shared_ptr<const rssp::TrainedNode>> warm;  // root member → its one-forest node
  std::map<std::size_t, int> received;                               // job → the worker whose result is on disk
  // node → the members whose history rows are in the file (written as they were trained; the
  // others' are written when the node is committed, in member order).
  std::map<std::string, std::set<int64_t>> rows_out;

  std::atomic<bool> stopping{false};
  std::thread receiver;

  ~TreePlan() { stop_receiver(); }
  void stop_receiver() {
    stopping = true;
    if (receiver.joinable()) receiver.join();
  }

  const rssp::ClassTreeNode& node_of(const Job& job) const { return *by_name.at(job.node); }
  int64_t members_of(const Job& job) const { return rssp::node_member_count(node_of(job).classes, in->options); }

  // Whether job k can start now: a warm start needs its root member.
  bool ready(std::size_t k) {
    const Job& job = jobs[k];
    if (!needs_warm(job, in->options)) return true;
    std::lock_guard<std::mutex> lock(mutex);
    return warm_bytes_of.count(warm_index(job.member, root_members)) != 0;
  }

  // A root member that warm starts read (a job result's bytes), offered to the workers and
  // read by rank 0's own thread when it needs it (warm_for).
  void offer_warm(int64_t member, const std::vector<char>& bytes) {
    if (in->options.warm_start_epochs <= 0) return;
    if (group) {
      group->set(fmt::format("{}/warm/{}", run_key, member), bytes);
      group->add(run_key + "/offers", 1);
    }
    std::lock_guard<std::mutex> lock(mutex);
    warm_bytes_of[member] = bytes;
  }

  // The root's member that job `job` starts from (rank 0's thread: see receive).
  std::shared_ptr<const rssp::TrainedNode> warm_for(const Job& job) {
    if (!needs_warm(job, in->options)) return nullptr;
    const int64_t index = warm_index(job.member, root_members);
    std::lock_guard<std::mutex> lock(mutex);
    auto& node = warm[index];
    if (!node) node = warm_node(warm_bytes_of.at(index), index);
    return node;
  }

  // Rank 0's own result, saved as a member checkpoint before it counts as done.
  void collect(std::size_t k, JobResult r) {
    const Job& job = jobs[k];
    const std::vector<char> bytes = io::ivalue_bytes(result_ivalue(r));
    save_member(job, bytes);
    report(k, r.info);
    if (job.node == "root" && job.member != kRouter) offer_warm(job.member, bytes);
    std::lock_guard<std::mutex> lock(mutex);
    results[job.node].emplace(job.member, std::move(r));
    collected[k] = true;
    ++collected_count;
  }

  void save_member(const Job& job, const std::vector<char>& bytes) const {
    utils::write_atomically(folder.member_checkpoint(job.node, job.member), [&](const fs::path& tmp) {
      std::ofstream file(tmp, std::ios::binary);
      file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!file.flush()) throw std::runtime_error("cannot write '" + tmp.string() + "'");
    });
  }

  // One line per job done (from what a result says of itself, checked in full at commit).
  void report(std::size_t k, const nlohmann::json& info) const {
    if (sharing != TreeSharing::jobs) return;  // one node after another: its own lines say it
    const Job& job = jobs[k];
    const auto number = [&](const char* key) {
      return info.contains(key) && info[key].is_number() ? info[key].get<double>() : 0.0;
    };
    std::string scores;
    if (job.member != kRouter) {
      scores = fmt::format(": best mIoU {:.4f} at epoch {}", number("best_val_miou"),
                           static_cast<int64_t>(number("best_epoch")));
    }
    println(fmt::format("  [job {}/{}] {} done on rank {}{} in {}, {} into training", k + 1, jobs.size(),
                        job_text(job, members_of(job)), static_cast<int64_t>(number("rank")), scores,
                        utils::format_duration(static_cast<int64_t>(number("seconds"))),
                        utils::format_duration(static_cast<int64_t>(rssp::wall_seconds() - start))));
  }

  // A worker's result as it arrives: what it says of itself is checked against the job, its
  // rank and the run's settings, and it goes to disk as its member checkpoint at once. Its
  // weights are checked when its node is committed (see commit_ready): building the networks
  // to check them draws from LibTorch's generator, which rank 0's own job is using meanwhile.
  void receive(std::size_t k, int by, const std::vector<char>& bytes) {
    const Job& job = jobs[k];
    const std::string what = fmt::format("the result of job {} from worker rank {}", k + 1, by);
    const c10::IValue value = io::ivalue_from_bytes(bytes, what);
    if (!value.isGenericDict() || !value.toGenericDict().contains("info") ||
        !value.toGenericDict().at("info").isString()) {
      throw std::runtime_error(what + " is not a job result");
    }
    nlohmann::json info;
    try {
      info = parse_json(value.toGenericDict().at("info").toStringRef(), what);
    } catch (const std::invalid_argument& e) {
      throw std::runtime_error(e.what());
    }
    if (!info.is_object() || info.value("node", std::string()) != job.node || !info.contains("member") ||
        !info["member"].is_number_integer() || info["member"].get<int64_t>() != job.member) {
      throw std::runtime_error(what + " does not hold " + job_file_stem(job));
    }
    if (!info.contains("rank") || !info["rank"].is_number_integer() || info["rank"].get<int64_t>() != by) {
      throw std::runtime_error(fmt::format("{} says it comes from rank {}", what, info.value("rank", nlohmann::json()).dump()));
    }
    if (!info.contains("settings") || info["settings"] != in->settings) {
      throw std::runtime_error(what + " was trained with other settings than this run (" +
                               differing_settings(in->settings, info.value("settings", nlohmann::json())) + ")");
    }
    save_member(job, bytes);
    report(k, info);
    if (job.node == "root" && job.member != kRouter) offer_warm(job.member, bytes);
    std::lock_guard<std::mutex> lock(mutex);
    received[k] = by;
    collected[k] = true;
    ++collected_count;
  }

  // The rank that claimed job k, from its mark in the store (none when no rank did).
  std::optional<int> claimant(std::size_t k) {
    const std::string key = fmt::format("{}/claim/{}", run_key, k);
    if (!group->has(key)) return std::nullopt;
    const std::vector<char> bytes = group->get(key);
    const std::string text(bytes.begin(), bytes.end());
    char* end = nullptr;
    const long rank = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || rank < 0 || rank >= group->size()) {
      throw std::runtime_error(fmt::format("job {} was claimed by no rank of this run ('{}')", k + 1, text));
    }
    return static_cast<int>(rank);
  }

  // Whether worker `rank` has left this run's jobs (or the run, or was lost).
  bool left(int rank) { return group->has_left(rank) || group->has(fmt::format("{}/left/{}", run_key, rank)); }

  // Rank 0's receiver: takes each worker's result off the store as it comes, checks it and
  // saves it, whatever rank 0's own thread is doing (pre-training the encoder, a job of its
  // own); gives the jobs of a rank that left without their results back to the others.
  void receive_once() {
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (collected[k] || mine[k]) continue;
      }
      const std::optional<int> by = claimant(k);
      if (!by || *by == 0) continue;  // nobody's yet, or rank 0's own
      const std::string key = fmt::format("{}/result/{}/{}", run_key, k, *by);
      if (group->has(key)) {
        const std::vector<char> bytes = group->get(key);
        group->remove(key);
        receive(k, *by, bytes);
      } else if (left(*by) && !group->has(key)) {
        // Left first, then the result: a worker writes its result before it leaves.
        group->remove(fmt::format("{}/claim/{}", run_key, k));
        group->add(run_key + "/offers", 1);
        println(fmt::format("  [job {}/{}] {} goes back to the other ranks: rank {} left without its result", k + 1,
                            jobs.size(), job_text(jobs[k], members_of(jobs[k])), *by));
      }
    }
  }

  void start_receiver() {
    receiver = std::thread([this] {
      while (!stopping) {
        try {
          receive_once();
        } catch (const std::exception& error) {
          utils::stop_work(error.what());  // rank 0's thread says it at its next check
          return;
        }
        for (int i = 0; i < 2 && !stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
};

void TreePlanDeleter::operator()(TreePlan* plan) const { delete plan; }

void publish_rank_settings(runtime::WorkerGroup& group, const nlohmann::json& settings) {
  const std::string text = settings.dump();
  group.set("settings", std::vector<char>(text.begin(), text.end()));
}

void check_rank_settings(runtime::WorkerGroup& group, const nlohmann::json& settings) {
  group.wait_for("settings");
  const std::vector<char> bytes = group.get("settings");
  nlohmann::json theirs;
  try {
    theirs = parse_json(std::string(bytes.begin(), bytes.end()), "rank 0's settings");
  } catch (const std::invalid_argument&) {
    throw std::runtime_error("rank 0 published settings this rank cannot read");
  }
  if (theirs != settings) {
    throw std::runtime_error(fmt::format("rank {} was started with other settings than rank 0 ({}): the same command "
                                         "is needed on every rank",
                                         group.rank(), differing_settings(theirs, settings)));
  }
}

TreePlanPtr plan_tree_jobs(runtime::WorkerGroup* group, const std::string& run_key, const rssp::ClassTreeNode& tree,
                           const TreeJobInputs& in, const RunFolder& folder, const std::set<std::string>& finished) {
  TreePlanPtr plan(new TreePlan());
  plan->tree = tree;
  plan->finished = finished;
  plan->group = group;
  plan->run_key = run_key;
  plan->in = &in;
  plan->folder = folder;
  plan->start = rssp::wall_seconds();
  plan->sharing = !group ? TreeSharing::alone : in.options.tile_size > 0 ? TreeSharing::tiles : TreeSharing::jobs;
  const rssp::NodeOptions& o = in.options;
  const auto total_classes = static_cast<int64_t>(in.scene.classes.size());
  auto& nodes = plan->nodes;
  nodes = rssp::trained_nodes(plan->tree);
  plan->by_name = std::map<std::string, const rssp::ClassTreeNode*>(nodes.begin(), nodes.end());
  plan->root_members = rssp::node_member_count(plan->tree.classes, o);
  fs::create_directories(folder.members());

  // Nodes below the root that start from its members: the root's finished checkpoint is
  // what they start from (see rssp::train_tree).
  const bool warm = o.warm_start_epochs > 0;
  if (warm && finished.count("root") != 0) {
    const rssp::TrainedNode root = rssp::trained_node_from_ivalue(
        io::load_ivalue(folder.node_checkpoint("root")), "checkpoint of node 'root'");
    for (std::size_t i = 0; i < root.forests.size(); ++i) {
      JobResult one;
      one.part = root;
      one.part.forests = {root.forests[i]};
      one.part.router_state.reset();
      one.info = nlohmann::json::object();
      plan->offer_warm(static_cast<int64_t>(i), io::ivalue_bytes(result_ivalue(one)));
    }
  }

  // Every job of the nodes still to train; members whose checkpoints a resumed run found
  // are results already.
  auto& jobs = plan->jobs;
  for (const auto& [name, node] : nodes) {
    if (finished.count(name) != 0) continue;
    rssp::NodeOptions node_options = o;
    if (warm && name != "root") node_options.warm_start_from = std::make_shared<const rssp::TrainedNode>();
    const int64_t epochs = rssp::node_epochs(node->classes, total_classes, node_options);
    std::vector<int64_t> members;
    for (int64_t m = 0; m < rssp::node_member_count(node->classes, o); ++m) members.push_back(m);
    if (rssp::node_has_router(*node, in.routers)) members.push_back(kRouter);
    for (int64_t m : members) {
      const Job job{name, m, m == kRouter ? 0 : epochs};
      const fs::path file = folder.member_checkpoint(job.node, job.member);
      if (fs::exists(file)) {
        JobResult r = checked_result(io::load_ivalue(file), job, *node, in, "member checkpoint '" + file.string() + "'",
                                     /*from_peer=*/false);
        if (name == "root" && m != kRouter) plan->offer_warm(m, io::ivalue_bytes(result_ivalue(r)));
        plan->results[name].emplace(m, std::move(r));
        println(fmt::format("  {} restored from its checkpoint", job_text(job, rssp::node_member_count(node->classes, o))));
      } else {
        jobs.push_back(job);
      }
    }
  }
  // Jobs that ranks claim go longest first, with warm starts the root's members before every
  // job that waits for them; one node after another (one process, or every rank on each
  // member's tiles), they stay in the tree's order.
  if (plan->sharing == TreeSharing::jobs) {
    std::stable_sort(jobs.begin(), jobs.end(), [&](const Job& a, const Job& b) {
      const bool wa = needs_warm(a, o), wb = needs_warm(b, o);
      return wa != wb ? !wa : a.cost > b.cost;
    });
  }
  plan->collected.assign(jobs.size(), false);
  plan->mine.assign(jobs.size(), false);
  if (!group) return plan;
  nlohmann::json listed = nlohmann::json::array();
  for (const auto& job : jobs) listed.push_back(nlohmann::json{{"node", job.node}, {"member", job.member}});
  const bool tiles = plan->sharing == TreeSharing::tiles;
  const nlohmann::json published = {{"mode", tiles ? "tiles" : "jobs"},
                                    {"jobs", listed},
                                    {"tree", rssp::tree_to_json(tree)},
                                    {"scene", scene_fingerprint(in.scene)},
                                    {"settings", in.settings}};
  const std::string text = published.dump();
  group->set(run_key + "/jobs", std::vector<char>(text.begin(), text.end()));
  if (tiles) {
    println(fmt::format("\nEvery member's tiles are shared by {} ranks", group->size()));
  } else {
    println(fmt::format("\n{} jobs for {} ranks, longest first", jobs.size(), group->size()));
    plan->start_receiver();
  }
  return plan;
}

rssp::TrainedMap train_tree_jobs(runtime::WorkerGroup* group, const std::string& run_key, TreePlan& plan,
                                 const TreeJobInputs& in, const RunFolder& folder) {
  const rssp::NodeOptions& o = in.options;
  const auto& nodes = plan.nodes;
  const auto& jobs = plan.jobs;
  const auto& finished = plan.finished;
  const bool in_turn = plan.sharing != TreeSharing::jobs;  // one node after another
  const Scene& scene = in.scene;
  const auto total_classes = static_cast<int64_t>(scene.classes.size());
  const fs::path history = folder.history();
  bool header_written = false;

  std::size_t committed = 0;
  rssp::TrainedMap trained;
  const double start = rssp::wall_seconds();
  // The history rows of `name`'s members that are in, in member order, up to the first that
  // is not (plan.mutex held).
  auto write_rows_up_to = [&](const std::string& name, int64_t members) {
    auto& out = plan.rows_out[name];
    const auto& parts = plan.results[name];
    for (int64_t m = 0; m < members && parts.count(m) != 0; ++m) {
      if (out.count(m) != 0) continue;
      for (const auto& row : history_rows(parts.at(m).info["history"], name, m, "the result of " + name))
        rssp::append_history_row(history, header_written, row);
      out.insert(m);
    }
  };
  // Commits every node whose parts are all in, in tree order: its history rows, its summary,
  // its checkpoint; then its member checkpoints go.
  auto commit_ready = [&] {
    std::lock_guard<std::mutex> lock(plan.mutex);
    while (committed < nodes.size()) {
      const auto& [name, node] = nodes[committed];
      if (finished.count(name) != 0) {
        println(fmt::format("{}[node {}/{}] '{}' restored from its checkpoint", in_turn ? "\n" : "", committed + 1,
                            nodes.size(), name));
        trained.emplace_back(name, rssp::trained_node_from_ivalue(io::load_ivalue(folder.node_checkpoint(name)),
                                                                  "checkpoint of node '" + name + "'"));
        ++committed;
        continue;
      }
      const int64_t count = rssp::node_member_count(node->classes, o);
      const bool router = rssp::node_has_router(*node, in.routers);
      auto& parts = plan.results[name];
      // Every part in: rank 0's own and restored ones here, the workers' on disk.
      std::vector<std::size_t> on_disk;
      for (const auto& [k, by] : plan.received) {
        if (jobs[k].node == name) on_disk.push_back(k);
      }
      if (static_cast<int64_t>(parts.size() + on_disk.size()) < count + (router ? 1 : 0)) return;
      for (std::size_t k : on_disk) {
        const Job& job = jobs[k];
        const fs::path file = folder.member_checkpoint(job.node, job.member);
        const std::string what = fmt::format("the result of job {} from worker rank {}", k + 1, plan.received.at(k));
        try {
          parts.emplace(job.member, checked_result(io::load_ivalue(file), job, *node, in, what, /*from_peer=*/true));
        } catch (const std::exception&) {
          std::error_code ec;
          fs::remove(file, ec);  // not kept for a resume: the job is trained again
          throw;
        }
        plan.received.erase(k);
      }
      write_rows_up_to(name, count);
      std::vector<rssp::ForestEntry> forests;
      std::vector<double> mious;
      int64_t early = 0;
      for (int64_t m = 0; m < count; ++m) {
        JobResult& r = parts.at(m);
        mious.push_back(r.info.value("best_val_miou", 0.0));
        early += r.info.value("early_stopped", false) ? 1 : 0;
        forests.push_back(std::move(r.part.forests.at(0)));
      }
      std::optional<io::StateDict> router_state;
      if (router) router_state = std::move(parts.at(kRouter).part.router_state);
      rssp::TrainedNode done = rssp::assemble_node(*node, scene.num_bands, std::move(forests), std::move(router_state), o);
      if (!in_turn) println(fmt::format("[node {}/{}] '{}' complete", committed + 1, nodes.size(), name));
      rssp::print_node_summary(name, mious, early, in_turn ? plan.node_start : start);
      io::save_ivalue(rssp::to_ivalue(done), folder.node_checkpoint(name));
      std::error_code ec;
      for (const auto& [m, r] : parts) fs::remove(folder.member_checkpoint(name, m), ec);
      parts.clear();
      trained.emplace_back(name, std::move(done));
      ++committed;
    }
  };
  // The node a job belongs to, and its number in the tree's order.
  auto node_number = [&](const Job& job) {
    std::size_t i = 0;
    while (nodes[i].first != job.node) ++i;
    return i + 1;
  };
  std::string opened;  // the node whose banner was printed last (one node after another)
  auto train_here = [&](std::size_t k) {
    const Job& job = jobs[k];
    const rssp::ClassTreeNode& node = plan.node_of(job);
    {
      std::lock_guard<std::mutex> lock(plan.mutex);
      plan.mine[k] = true;
    }
    std::function<void(const rssp::HistoryRow&)> on_row;
    if (!in_turn) {
      println(utils::BOLD +
              fmt::format("\n[job {}/{}] {} on rank 0", k + 1, jobs.size(), job_text(job, plan.members_of(job))) +
              utils::RESET);
    } else {
      if (opened != job.node) {
        opened = job.node;
        plan.node_start = rssp::wall_seconds();
        const auto into_run = static_cast<int64_t>(plan.node_start - o.global_start.value_or(start));
        println(utils::BOLD +
                fmt::format("\n[node {}/{}] '{}', {} into the run", node_number(job), nodes.size(), job.node,
                            utils::format_duration(into_run)) +
                utils::RESET);
        rssp::NodeOptions named = o;
        named.node_id = job.node;
        if (needs_warm(Job{job.node, 0, 0}, o)) named.warm_start_from = std::make_shared<const rssp::TrainedNode>();
        rssp::print_node_banner(node, scene.data, scene.labels, total_classes, scene.train_coords, scene.val_coords,
                                named);
      }
      // The rows of a member trained in its turn go to the file as it validates them, after
      // the rows of the members before it (restored ones too).
      if (job.member != kRouter) {
        std::lock_guard<std::mutex> lock(plan.mutex);
        write_rows_up_to(job.node, job.member);
        plan.rows_out[job.node].insert(job.member);
        on_row = [&](const rssp::HistoryRow& row) { rssp::append_history_row(history, header_written, row); };
      }
      if (plan.sharing == TreeSharing::tiles) {
        group->set(fmt::format("{}/start/{}", run_key, k), {'1'});  // the workers join this member's steps
      }
    }
    plan.collect(k, run_job(job, node, in, 0, plan.warm_for(job), on_row));
  };
  auto all_collected = [&] {
    std::lock_guard<std::mutex> lock(plan.mutex);
    return plan.collected_count == jobs.size();
  };

  // Rank 0 takes jobs as every rank does; the rest comes from the workers through the
  // receiver. Rank 0 waits for a job only while the rank that claimed it is in the run: the
  // receiver gives a lost rank's job back, and whoever is free (rank 0 too) takes it.
  std::optional<Claims> claims;
  if (plan.sharing == TreeSharing::jobs) {
    claims.emplace(*group, run_key, jobs.size(), 0, [&](std::size_t k) { return plan.ready(k); });
  }
  std::size_t own_next = 0;
  commit_ready();
  while (!all_collected()) {
    utils::check_interrupt();
    std::optional<std::size_t> k;
    if (claims) {
      k = claims->next();
    } else if (own_next < jobs.size()) {
      k = own_next++;  // in the plan's order, the root's members before what waits for them
    }
    if (k) {
      train_here(*k);
      commit_ready();
      continue;
    }
    commit_ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (plan.sharing == TreeSharing::jobs) {
    group->set(run_key + "/done", {'1'});
    plan.stop_receiver();
    for (const auto& [member, bytes] : plan.warm_bytes_of) group->remove(fmt::format("{}/warm/{}", run_key, member));
  }
  commit_ready();
  if (plan.sharing == TreeSharing::jobs) {
    // The run is done when every worker's part is known: each left the run's jobs (at once,
    // its last result being in), was lost, or failed, which ends the run in its words.
    const auto until = std::chrono::steady_clock::now() + group->timeout();
    for (int r = 1; r < group->size(); ++r) {
      while (!plan.left(r) && !group->failure_of(r) && std::chrono::steady_clock::now() < until) {
        utils::check_interrupt();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    group->check_workers();
    utils::check_interrupt();  // what the watch found meanwhile
  }
  std::error_code ec;
  fs::remove(folder.members(), ec);  // only when empty: every member went into its node
  return trained;
}

void serve_tree_jobs(runtime::WorkerGroup& group, const std::string& run_key, const TreeJobInputs& in) {
  const nlohmann::json published = published_run(group, run_key, in.scene, in.settings, "jobs");
  const rssp::ClassTreeNode tree = rssp::tree_from_json(published.at("tree"), "the class tree from rank 0");
  const auto nodes = rssp::trained_nodes(tree);
  const std::map<std::string, const rssp::ClassTreeNode*> by_name(nodes.begin(), nodes.end());
  const std::vector<Job> jobs = parse_jobs(published.at("jobs"), by_name);
  const rssp::NodeOptions& o = in.options;
  const int64_t root_members = rssp::node_member_count(tree.classes, o);
  // The root's members that warm starts read, as rank 0 offers them, each read once.
  std::map<int64_t, std::shared_ptr<const rssp::TrainedNode>> warm;
  auto warm_key = [&](const Job& job) { return fmt::format("{}/warm/{}", run_key, warm_index(job.member, root_members)); };
  Claims claims(group, run_key, jobs.size(), group.rank(),
                [&](std::size_t k) { return !needs_warm(jobs[k], o) || group.has(warm_key(jobs[k])); });
  const std::string expelled = fmt::format("expelled/{}", group.rank());
  while (true) {
    const std::optional<std::size_t> k = claims.next();
    if (!k) {
      // Nothing to take now: rank 0 may still give back a lost rank's job, until it says
      // the run's jobs are done. (A worker that loses rank 0 ends: see WorkerGroup.)
      if (group.has(run_key + "/done")) break;
      utils::check_interrupt();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    const Job& job = jobs[*k];
    std::shared_ptr<const rssp::TrainedNode> from;
    if (needs_warm(job, o)) {
      const int64_t index = warm_index(job.member, root_members);
      if (warm.count(index) == 0) warm[index] = warm_node(group.get(warm_key(job)), index);
      from = warm.at(index);
    }
    const JobResult r = run_job(job, *by_name.at(job.node), in, group.rank(), from);
    if (group.has(expelled)) break;  // rank 0 gave this job to another rank meanwhile
    group.set(fmt::format("{}/result/{}/{}", run_key, *k, group.rank()), io::ivalue_bytes(result_ivalue(r)));
  }
  group.set(fmt::format("{}/left/{}", run_key, group.rank()), {'1'});
}

// ---------------------------------------------------------------------------------------
// Tiled runs shared by workers

std::shared_ptr<const rssp::TileShare> tile_share_of(const std::shared_ptr<runtime::WorkerGroup>& group) {
  auto share = std::make_shared<rssp::TileShare>();
  share->rank = group->rank();
  share->world = group->size();
  share->all_reduce_sum = [group](std::vector<torch::Tensor>& tensors) { group->all_reduce_sum(tensors); };
  share->broadcast = [group](std::vector<torch::Tensor>& tensors) { group->broadcast(tensors); };
  return share;
}

void serve_tiled_run(const std::shared_ptr<runtime::WorkerGroup>& group, const std::string& run_key,
                     const Scene& scene, rssp::NodeOptions options, const nlohmann::json& settings) {
  const nlohmann::json published = published_run(*group, run_key, scene, settings, "tiles");
  const rssp::ClassTreeNode tree = rssp::tree_from_json(published.at("tree"), "the class tree from rank 0");
  const auto nodes = rssp::trained_nodes(tree);
  const std::map<std::string, const rssp::ClassTreeNode*> by_name(nodes.begin(), nodes.end());
  const std::vector<Job> jobs = parse_jobs(published.at("jobs"), by_name);
  options.tile_share = tile_share_of(group);
  options.out_dir.reset();  // rank 0 writes every file
  const int64_t root_members = rssp::node_member_count(tree.classes, options);
  // No fingerprints: routers train on rank 0 alone.
  const TreeJobInputs in{scene, false, nullptr, options, settings};
  std::map<int64_t, std::shared_ptr<const rssp::TrainedNode>> warm;
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    const Job& job = jobs[k];
    if (job.member == kRouter) continue;
    // Rank 0 says when it starts a member (it may pre-train the encoder or train a router
    // first, longer than a collective waits).
    group->wait_for(fmt::format("{}/start/{}", run_key, k));
    std::shared_ptr<const rssp::TrainedNode> from;
    if (needs_warm(job, options)) {
      const int64_t index = warm_index(job.member, root_members);
      if (warm.count(index) == 0) warm[index] = warm_node(group->get(fmt::format("{}/warm/{}", run_key, index)), index);
      from = warm.at(index);
    }
    run_job(job, *by_name.at(job.node), in, group->rank(), from);
  }
}

}  // namespace tovra::pipeline
