/*
 * Runs a one-node Slurm cluster on the loopback address out of a private folder. The constructor
 * checks the prerequisites, points SLURM_CONF at that folder and starts munged, slurmctld and
 * slurmd in that order, since the later ones authenticate through the first. SLURM_CONF belongs to
 * the whole process, so two clusters alive at once would redirect each other's clients. A failed
 * start leaves running_ false and the reason, with the daemons' logs, in failure_; the destructor
 * stops whatever daemons were recorded by then.
 */
#include "support/SlurmCluster.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace testsupport {

namespace {

namespace fs = std::filesystem;

// NodeName in the configuration, slurmd's -N and the spool folder must agree on this name.
constexpr const char* kNodeName = "veltrannode";
constexpr const char* kPrograms[] = {"munged", "mungekey", "slurmctld", "slurmd", "sbatch", "scontrol", "squeue",
                                     "scancel", "sinfo"};

// A TCP port on 127.0.0.1 that nothing listens on right now.
int freePort() {
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which makes bind() pick a free one; getsockname() then reads it back. Any
  // failure leaves -1.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(sock);
  return port;
}

// slurmctld only runs on the host its configuration names, by short host name.
std::string shortHostName() {
  // The last byte is never handed to gethostname(), so a truncated name still ends in a null.
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  std::string host = name;
  return host.substr(0, host.find('.'));
}

// Empty when the file cannot be read, so logs() also works before a daemon has written anything.
std::string readText(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<std::string> SlurmCluster::unavailableReason() {
  for (const char* program : kPrograms)
    if (!hasProgram(program)) return std::string(program) + " is not installed (Debian: slurmctld, slurmd, munge)";
  if (geteuid() != 0) return std::string("slurmd must run as root to start jobs, and this test is not root");
  return std::nullopt;
}

// Returns before changing the environment or starting anything when a prerequisite is missing.
SlurmCluster::SlurmCluster(int cpus) {
  if (auto reason = unavailableReason()) {
    failure_ = *reason;
    return;
  }
  const char* saved = std::getenv("SLURM_CONF");
  // Copied at once, because the setenv() below may invalidate the pointer from getenv().
  if (saved) savedConfiguration_ = saved;
  setenv("SLURM_CONF", folder_.file("slurm.conf").c_str(), 1);
  failure_ = start(cpus);
  running_ = failure_.empty();
  if (!running_) failure_ += "\n" + logs();
}

SlurmCluster::~SlurmCluster() {
  // Jobs are cancelled while slurmd still runs to end them; after 30 seconds the shutdown goes
  // ahead even if some remain.
  if (!daemons_.empty() && running_) {
    client({"scancel", "--user=root"});
    waitUntil(
        [&] {
          std::string jobs;
          // Without the header (-h), empty output means an empty queue.
          return client({"squeue", "-h"}, &jobs) == 0 && jobs.empty();
        },
        std::chrono::seconds(30));
  }
  stopDaemons();
  if (savedConfiguration_)
    setenv("SLURM_CONF", savedConfiguration_->c_str(), 1);
  else
    unsetenv("SLURM_CONF");
}

// Returns "" on success, otherwise the reason. Each daemon enters daemons_ as it is launched, so
// an early return still leaves it to be stopped.
std::string SlurmCluster::start(int cpus) {
  for (const char* folder : {"munge", "state", "spool", "log"}) fs::create_directories(folder_.path() / folder);
  fs::permissions(folder_.path() / "munge", fs::perms::owner_all, fs::perm_options::replace);
  std::string munge = folder_.file("munge");
  if (runProgram({"mungekey", "--create", "--keyfile=" + munge + "/munge.key"}) != 0) return "mungekey failed";
  daemons_.push_back(startProgram({"munged", "--foreground", "--force", "--socket=" + munge + "/munge.socket",
                                   "--key-file=" + munge + "/munge.key", "--pid-file=" + munge + "/munged.pid",
                                   "--seed-file=" + munge + "/munged.seed", "--log-file=" + folder_.file("log/munged.log")}));
  // The socket must exist before the Slurm daemons start, as they authenticate through it.
  if (!waitUntil([&] { return fs::exists(munge + "/munge.socket"); }, std::chrono::seconds(10)))
    return "munged did not start";
  std::string error = writeConfiguration(cpus);
  if (!error.empty()) return error;
  std::string configuration = folder_.file("slurm.conf");
  daemons_.push_back(startProgram({"slurmctld", "-D", "-f", configuration}));
  daemons_.push_back(startProgram({"slurmd", "-D", "-f", configuration, "-N", kNodeName}));
  // An idle node shows that slurmd has registered with the controller, so jobs can be scheduled.
  if (!waitForIdleNode()) return "the Slurm node did not become idle";
  return "";
}

std::string SlurmCluster::writeConfiguration(int cpus) {
  int controllerPort = freePort(), nodePort = freePort();
  // The two ports can coincide because freePort() closes its first socket before the second call.
  if (controllerPort < 0 || nodePort < 0 || controllerPort == nodePort) return "no free local ports";
  fs::create_directories(folder_.path() / "spool" / kNodeName);
  const std::string root = folder_.path().string();
  std::ofstream conf(folder_.file("slurm.conf"));
  conf << "ClusterName=veltrantest\n"
       << "SlurmctldHost=" << shortHostName() << "(127.0.0.1)\n"
       << "SlurmctldPort=" << controllerPort << "\nSlurmdPort=" << nodePort << "\n"
       << "SlurmUser=root\nSlurmdUser=root\n"
       << "AuthType=auth/munge\nCredType=cred/munge\nAuthInfo=socket=" << root << "/munge/munge.socket\n"
       << "StateSaveLocation=" << root << "/state\nSlurmdSpoolDir=" << root << "/spool/%n\n"
       << "SlurmctldPidFile=" << root << "/slurmctld.pid\nSlurmdPidFile=" << root << "/slurmd-%n.pid\n"
       << "SlurmctldLogFile=" << root << "/log/slurmctld.log\nSlurmdLogFile=" << root << "/log/slurmd.log\n"
       // No cgroups, accounting or MPI: a container has none of them, and the test needs none.
       << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\nJobAcctGatherType=jobacct_gather/none\n"
       << "AccountingStorageType=accounting_storage/none\nJobCompType=jobcomp/none\nMpiDefault=none\n"
       << "SwitchType=switch/none\nMailProg=/bin/true\n"
       << "SelectType=select/cons_tres\nSelectTypeParameters=CR_Core\nSchedulerType=sched/builtin\n"
       // The node may claim more CPUs than the machine has, so that every array task runs at once.
       << "SlurmdParameters=config_overrides\nReturnToService=2\n"
       << "NodeName=" << kNodeName << " NodeAddr=127.0.0.1 NodeHostname=" << shortHostName() << " CPUs=" << cpus
       << " State=UNKNOWN\n"
       << "PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP\n";
  // The file is closed on return, before start() launches the daemons that read it.
  return conf ? "" : "cannot write slurm.conf";
}

bool SlurmCluster::waitForIdleNode() {
  return waitUntil(
      [&] {
        std::string state;
        // Comparing only the beginning lets a trailing newline pass.
        return client({"sinfo", "-h", "-o", "%T"}, &state) == 0 && state.rfind("idle", 0) == 0;
      },
      std::chrono::seconds(30));
}

void SlurmCluster::stopDaemons() {
  // slurmd first, then the controller, then munged, which both authenticate through.
  for (auto pid = daemons_.rbegin(); pid != daemons_.rend(); ++pid)
    if (*pid > 0) stopProgram(*pid);
  // Emptied so that a second call cannot signal process ids that are no longer ours.
  daemons_.clear();
}

int SlurmCluster::client(const std::vector<std::string>& arguments, std::string* output) const {
  return runProgram(arguments, output);
}

bool SlurmCluster::jobOnNode(const std::string& jobId) const {
  char folder[32];
  // Pads the id to five digits as slurmd does: job 42 gives "job00042", while 123456 keeps all
  // six. An id that does not start with a number makes std::stoul throw.
  std::snprintf(folder, sizeof folder, "job%05lu", std::stoul(jobId));
  return fs::exists(folder_.path() / "spool" / kNodeName / folder);
}

std::string SlurmCluster::logs() const {
  std::string text;
  for (const char* name : {"munged.log", "slurmctld.log", "slurmd.log"})
    text += std::string("---- ") + name + "\n" + readText(folder_.path() / "log" / name);
  return text;
}

}  // namespace testsupport
