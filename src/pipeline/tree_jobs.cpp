#include "tree_jobs.h"

#include <torch/torch.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <thread>

#include "tovra/io/weights.h"
#include "tovra/pipeline/report.h"
#include "tovra/rssp/bundle.h"
#include "tovra/runtime/cpu_allocator.h"
#include "tovra/utils/display.h"
#include "tovra/utils/interrupt.h"

namespace tovra::pipeline {
namespace fs = std::filesystem;
using utils::println;

namespace {

constexpr int64_t kRouter = -1;  // the member index of a node's router job

struct Job {
  std::string node;
  int64_t member = 0;  // kRouter for the router
  int64_t cost = 0;    // epochs, for the order
};

std::string job_file_stem(const Job& job) {
  return job.node + "-" + (job.member == kRouter ? std::string("router") : std::to_string(job.member));
}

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

JobResult run_job(const Job& job, const rssp::ClassTreeNode& node, const TreeJobInputs& in, int rank) {
  runtime::release_cached_cpu_memory();  // the blocks cached for the last job's sizes
  rssp::NodeOptions o = in.options;
  o.node_id = job.node;
  o.out_dir.reset();  // rank 0 writes the history, in order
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
                                              in.scene.val_coords, job.member, o);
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

}  // namespace

fs::path member_checkpoint_folder(const fs::path& out) { return out / "checkpoints" / "members"; }

struct TreePlan {
  rssp::ClassTreeNode tree;
  std::set<std::string> finished;
  std::vector<std::pair<std::string, const rssp::ClassTreeNode*>> nodes;  // into `tree`
  std::vector<Job> jobs;
  std::map<std::string, std::map<int64_t, JobResult>> results;  // node → member → result
};

void TreePlanDeleter::operator()(TreePlan* plan) const { delete plan; }

TreePlanPtr plan_tree_jobs(runtime::WorkerGroup* group, const std::string& run_key, const rssp::ClassTreeNode& tree,
                           const TreeJobInputs& in, const fs::path& out, const std::set<std::string>& finished) {
  TreePlanPtr plan(new TreePlan());
  plan->tree = tree;
  plan->finished = finished;
  const rssp::NodeOptions& o = in.options;
  const auto total_classes = static_cast<int64_t>(in.scene.classes.size());
  auto& nodes = plan->nodes;
  nodes = rssp::trained_nodes(plan->tree);
  const fs::path members_dir = member_checkpoint_folder(out);
  fs::create_directories(members_dir);

  // Every job of the nodes still to train; members whose checkpoints a resumed run found
  // are results already.
  auto& jobs = plan->jobs;
  auto& results = plan->results;
  for (const auto& [name, node] : nodes) {
    if (finished.count(name) != 0) continue;
    const int64_t epochs = rssp::get_node_epochs(o.base_epochs, node->classes, total_classes);
    std::vector<int64_t> members;
    for (int64_t m = 0; m < rssp::node_member_count(node->classes, o); ++m) members.push_back(m);
    if (rssp::node_has_router(*node, in.routers)) members.push_back(kRouter);
    for (int64_t m : members) {
      const Job job{name, m, m == kRouter ? 0 : epochs};
      const fs::path file = members_dir / (job_file_stem(job) + ".pt");
      if (fs::exists(file)) {
        results[name].emplace(m, checked_result(io::load_ivalue(file), job, *node, in,
                                                "member checkpoint '" + file.string() + "'", /*from_peer=*/false));
        println(fmt::format("  {} restored from its checkpoint", job_text(job, rssp::node_member_count(node->classes, o))));
      } else {
        jobs.push_back(job);
      }
    }
  }
  std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.cost > b.cost; });
  nlohmann::json listed = nlohmann::json::array();
  for (const auto& job : jobs) listed.push_back(nlohmann::json{{"node", job.node}, {"member", job.member}});
  const nlohmann::json published = {{"jobs", listed},
                                     {"tree", rssp::tree_to_json(tree)},
                                     {"scene", scene_fingerprint(in.scene)},
                                     {"settings", in.settings}};
  const std::string text = published.dump();
  if (group) {
    group->set(run_key + "/jobs", std::vector<char>(text.begin(), text.end()));
    println(fmt::format("\n{} jobs for {} ranks, longest first", jobs.size(), group->size()));
  }
  return plan;
}

rssp::TrainedMap train_tree_with_workers(runtime::WorkerGroup* group, const std::string& run_key, TreePlan& plan,
                                         const TreeJobInputs& in, const fs::path& out) {
  const rssp::NodeOptions& o = in.options;
  const auto& nodes = plan.nodes;
  const auto& jobs = plan.jobs;
  auto& results = plan.results;
  const auto& finished = plan.finished;
  const std::map<std::string, const rssp::ClassTreeNode*> by_name(nodes.begin(), nodes.end());
  const fs::path members_dir = member_checkpoint_folder(out);

  std::size_t committed = 0;
  rssp::TrainedMap trained;
  const double start = rssp::wall_seconds();
  auto commit_ready = [&] {
    while (committed < nodes.size()) {
      const auto& [name, node] = nodes[committed];
      if (finished.count(name) != 0) {
        println(fmt::format("[node {}/{}] '{}' restored from its checkpoint", committed + 1, nodes.size(), name));
        const fs::path file = out / "checkpoints" / (name + ".pt");
        trained.emplace_back(name, rssp::trained_node_from_ivalue(io::load_ivalue(file), "checkpoint of node '" + name + "'"));
        ++committed;
        continue;
      }
      const int64_t count = rssp::node_member_count(node->classes, o);
      const bool router = rssp::node_has_router(*node, in.routers);
      auto& parts = results[name];
      if (static_cast<int64_t>(parts.size()) < count + (router ? 1 : 0)) return;
      std::vector<rssp::ForestEntry> forests;
      std::vector<double> mious;
      int64_t early = 0;
      bool header_written = false;
      const fs::path history = out / rssp::kHistoryFileName;
      for (int64_t m = 0; m < count; ++m) {
        JobResult& r = parts.at(m);
        for (const auto& row : history_rows(r.info["history"], name, m, "the result of " + name))
          rssp::append_history_row(history, header_written, row);
        mious.push_back(r.info.value("best_val_miou", 0.0));
        early += r.info.value("early_stopped", false) ? 1 : 0;
        forests.push_back(std::move(r.part.forests.at(0)));
      }
      std::optional<io::StateDict> router_state;
      if (router) router_state = std::move(parts.at(kRouter).part.router_state);
      rssp::TrainedNode done = rssp::assemble_node(*node, in.scene.num_bands, std::move(forests), std::move(router_state), o);
      println(fmt::format("[node {}/{}] '{}' complete", committed + 1, nodes.size(), name));
      rssp::print_node_summary(name, mious, early, start);
      io::save_ivalue(rssp::to_ivalue(done), out / "checkpoints" / (name + ".pt"));
      std::error_code ec;
      for (const auto& [m, r] : parts) fs::remove(members_dir / (job_file_stem(Job{name, m, 0}) + ".pt"), ec);
      parts.clear();
      trained.emplace_back(name, std::move(done));
      ++committed;
    }
  };
  std::vector<bool> collected(jobs.size(), false);
  std::size_t collected_count = 0;
  auto collect = [&](std::size_t k, JobResult r) {
    const Job& job = jobs[k];
    io::save_ivalue(result_ivalue(r), members_dir / (job_file_stem(job) + ".pt"));
    const int64_t count = rssp::node_member_count(by_name.at(job.node)->classes, o);
    const int rank = r.info.value("rank", 0);
    std::string scores;
    if (job.member != kRouter) {
      scores = fmt::format(": best mIoU {:.4f} at epoch {}", r.info.value("best_val_miou", 0.0), r.info.value("best_epoch", 0));
    }
    println(fmt::format("  [job {}/{}] {} done on rank {}{} in {}, {} into training", k + 1, jobs.size(),
                        job_text(job, count), rank, scores,
                        utils::format_duration(static_cast<int64_t>(r.info.value("seconds", 0.0))),
                        utils::format_duration(static_cast<int64_t>(rssp::wall_seconds() - start))));
    results[job.node].emplace(job.member, std::move(r));
    collected[k] = true;
    ++collected_count;
  };
  std::vector<bool> mine(jobs.size(), false);
  // The rank that claimed job k, from its mark in the store (none when no rank did).
  auto claimant = [&](std::size_t k) -> std::optional<int> {
    const std::string key = fmt::format("{}/claim/{}", run_key, k);
    if (!group->has(key)) return std::nullopt;
    const std::vector<char> bytes = group->get(key);
    const std::string text(bytes.begin(), bytes.end());
    char* end = nullptr;
    const long rank = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || rank < 1 || rank >= group->size()) {
      throw std::runtime_error(fmt::format("job {} was claimed by no rank of this run ('{}')", k + 1, text));
    }
    return static_cast<int>(rank);
  };
  // Whether worker `rank` has left this run's jobs (or the run).
  auto left = [&](int rank) { return group->has_left(rank) || group->has(fmt::format("{}/left/{}", run_key, rank)); };
  auto drain = [&] {
    if (!group) return commit_ready();
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      if (collected[k] || mine[k]) continue;  // a result of a job taken already is never read
      const std::string key = fmt::format("{}/result/{}", run_key, k);
      if (!group->has(key)) continue;
      const std::vector<char> bytes = group->get(key);
      group->remove(key);
      const std::optional<int> by = claimant(k);
      if (!by) throw std::runtime_error(fmt::format("a result of job {} came that no rank had claimed", k + 1));
      const std::string what = fmt::format("the result of job {} from worker rank {}", k + 1, *by);
      JobResult r = checked_result(io::ivalue_from_bytes(bytes, what), jobs[k], *by_name.at(jobs[k].node), in, what,
                                   /*from_peer=*/true);
      if (r.info["rank"].get<int64_t>() != *by) {
        throw std::runtime_error(fmt::format("{} says it comes from rank {}", what, r.info["rank"].get<int64_t>()));
      }
      collect(k, std::move(r));
    }
    commit_ready();
  };
  auto train_here = [&](std::size_t k) {
    const Job& job = jobs[k];
    mine[k] = true;
    println(utils::BOLD +
            fmt::format("\n[job {}/{}] {} on rank 0", k + 1, jobs.size(),
                        job_text(job, rssp::node_member_count(by_name.at(job.node)->classes, o))) +
            utils::RESET);
    collect(k, run_job(job, *by_name.at(job.node), in, 0));
  };

  commit_ready();
  int64_t own_next = 0;
  while (true) {
    drain();
    const int64_t k = group ? group->add(run_key + "/next", 1) - 1 : own_next++;
    if (k < 0 || k >= static_cast<int64_t>(jobs.size())) break;
    if (collected[static_cast<std::size_t>(k)] || mine[static_cast<std::size_t>(k)]) continue;
    train_here(static_cast<std::size_t>(k));
  }
  // The rest comes from the workers. Rank 0 waits for a job only while the rank that claimed
  // it is in the run; a job that no rank claimed by the time every worker left the run's jobs
  // (the counter was moved past it from outside) it trains itself.
  while (group && collected_count < jobs.size()) {
    utils::check_interrupt();
    drain();
    bool all_left = true;
    for (int r = 1; r < group->size(); ++r) all_left = all_left && left(r);
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      if (collected[k] || mine[k]) continue;
      const std::optional<int> by = claimant(k);
      if (!by) {
        if (all_left) train_here(k);
        continue;
      }
      // Left first, then the result: a worker writes its result before it leaves.
      if (left(*by) && !group->has(fmt::format("{}/result/{}", run_key, k))) {
        throw std::runtime_error(fmt::format("worker rank {} left the run without the result of job {} ({}), which "
                                             "it had claimed",
                                             *by, k + 1, job_file_stem(jobs[k])));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  commit_ready();
  if (group) {
    // The run is done when every worker's part is known: each left the run's jobs (at once,
    // its last result being in), or failed, which ends the run in its words.
    const auto until = std::chrono::steady_clock::now() + group->timeout();
    for (int r = 1; r < group->size(); ++r) {
      while (!left(r) && !group->failure_of(r) && std::chrono::steady_clock::now() < until) {
        utils::check_interrupt();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    group->check_workers();
    utils::check_interrupt();  // what the watch found meanwhile
  }
  std::error_code ec;
  fs::remove(members_dir, ec);  // only when empty: every member went into its node
  return trained;
}

void serve_tree_jobs(runtime::WorkerGroup& group, const std::string& run_key, const TreeJobInputs& in) {
  const nlohmann::json published = published_run(group, run_key, in.scene, in.settings, "jobs");
  const rssp::ClassTreeNode tree = rssp::tree_from_json(published.at("tree"), "the class tree from rank 0");
  const auto nodes = rssp::trained_nodes(tree);
  const std::map<std::string, const rssp::ClassTreeNode*> by_name(nodes.begin(), nodes.end());
  const std::vector<Job> jobs = parse_jobs(published.at("jobs"), by_name);
  while (true) {
    const int64_t k = group.add(run_key + "/next", 1) - 1;
    if (k < 0 || k >= static_cast<int64_t>(jobs.size())) break;
    const std::string rank = std::to_string(group.rank());
    group.set(fmt::format("{}/claim/{}", run_key, k), std::vector<char>(rank.begin(), rank.end()));
    const Job& job = jobs[static_cast<std::size_t>(k)];
    const JobResult r = run_job(job, *by_name.at(job.node), in, group.rank());
    group.set(fmt::format("{}/result/{}", run_key, k), io::ivalue_bytes(result_ivalue(r)));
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

void publish_tiled_run(runtime::WorkerGroup& group, const std::string& run_key, const rssp::ClassTreeNode& tree,
                       const Scene& scene, const nlohmann::json& settings) {
  const std::string text = nlohmann::json{{"mode", "tiles"},
                                          {"tree", rssp::tree_to_json(tree)},
                                          {"scene", scene_fingerprint(scene)},
                                          {"settings", settings}}
                               .dump();
  group.set(run_key + "/jobs", std::vector<char>(text.begin(), text.end()));
  println(fmt::format("\nEvery member's tiles are shared by {} ranks", group.size()));
}

void announce_tiled_node(runtime::WorkerGroup& group, const std::string& run_key, const std::string& node,
                         bool restored) {
  const std::string value = restored ? "restored" : "train";
  group.set(run_key + "/node/" + node, std::vector<char>(value.begin(), value.end()));
}

void serve_tiled_run(const std::shared_ptr<runtime::WorkerGroup>& group, const std::string& run_key,
                     const Scene& scene, rssp::NodeOptions options, const nlohmann::json& settings) {
  const nlohmann::json published = published_run(*group, run_key, scene, settings, "tiles");
  const rssp::ClassTreeNode tree = rssp::tree_from_json(published.at("tree"), "the class tree from rank 0");
  options.tile_share = tile_share_of(group);
  options.out_dir.reset();  // rank 0 writes every file
  options.node_id = "root";
  rssp::TreeHooks hooks;
  hooks.restore = [&](const std::string& name) -> std::optional<rssp::TrainedNode> {
    runtime::release_cached_cpu_memory();
    // Rank 0 says when it starts a node (it may pre-train the encoder or train a router
    // first, longer than a collective waits), and whether it restored it instead.
    const std::string key = run_key + "/node/" + name;
    group->wait_for(key);
    const std::vector<char> value = group->get(key);
    if (std::string(value.begin(), value.end()) == "restored") return rssp::TrainedNode{};
    if (options.router_seed) torch::manual_seed(static_cast<uint64_t>(*options.router_seed));
    return std::nullopt;
  };
  // No fingerprints: routers train on rank 0 alone.
  rssp::train_tree(tree, scene.data, scene.labels, static_cast<int64_t>(scene.classes.size()), scene.train_coords,
                   scene.val_coords, std::nullopt, options, hooks);
}

}  // namespace tovra::pipeline
