#pragma once
// SlurmCluster runs a private single-node Slurm cluster for the life of the object: Debian's munged,
// slurmctld and slurmd, with their key, sockets, state and logs in a fresh folder and on free local
// ports, so that a test submits real batch jobs without touching any system installation. SLURM_CONF
// points this process's Slurm clients (sbatch, scontrol, squeue, and the jobs they start) at it until
// destruction. Needs root, since slurmd starts jobs as their submitter. One instance at a time; not
// thread-safe.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/TestProcess.h"

namespace testsupport {

class SlurmCluster {
 public:
  // Why this machine cannot run a cluster at all (a program missing, not root); nothing when it can.
  static std::optional<std::string> unavailableReason();

  // Starts the daemons with a node of `cpus` CPUs and waits until the node takes jobs; running() tells
  // whether it came up, failure() why not (with the daemons' logs).
  explicit SlurmCluster(int cpus);
  // Cancels every job, waits until they have ended, stops the daemons, restores SLURM_CONF.
  ~SlurmCluster();
  SlurmCluster(const SlurmCluster&) = delete;
  SlurmCluster& operator=(const SlurmCluster&) = delete;

  bool running() const { return running_; }
  const std::string& failure() const { return failure_; }

  // Runs a Slurm client (sbatch, scontrol, squeue, scancel) against this cluster; answers its exit status,
  // with its standard output and error in `output` when given.
  int client(const std::vector<std::string>& arguments, std::string* output = nullptr) const;
  // Whether the node still holds job `jobId` (numeric, as squeue's %A prints it): slurmd keeps a job's
  // batch script in its spool until the job's step daemon has ended, and a requeued job that starts
  // before then fails to launch and is held.
  bool jobOnNode(const std::string& jobId) const;
  // The daemons' log files, for failure messages.
  std::string logs() const;

 private:
  std::string start(int cpus);
  std::string writeConfiguration(int cpus);
  bool waitForIdleNode();
  void stopDaemons();

  TemporaryFolder folder_{"veltran-slurm"};
  std::optional<std::string> savedConfiguration_;
  std::vector<pid_t> daemons_;  // in start order
  bool running_ = false;
  std::string failure_;
};

}  // namespace testsupport
