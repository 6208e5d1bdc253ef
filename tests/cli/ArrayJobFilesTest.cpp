// The job files under packaging/ run for real: the Slurm array script on a private single-node Slurm
// cluster (3 tasks over 12 recordings of mixed lengths, one task killed mid-way and requeued), and the
// Kubernetes Indexed Job's transcribe command run once per completion index as the Job controller would.
// Every recording must end with exactly one set of outputs equal to a plain veltran transcribe run's.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "cli/CliTestSupport.h"
#include "support/SlurmCluster.h"

using namespace clitest;
using testsupport::SlurmCluster;
using testsupport::waitUntil;

namespace {

constexpr int kRecordings = 12;
const std::vector<std::string> kFormats = {"--format", "txt,srt,json"};

// Spoken sentences of different lengths, some repeated by sox, into recordings of 1 to about 30 seconds.
const char* const kSentences[] = {
    "One.", "The weather is fine today.", "Please call me back when you have a moment to spare.",
    "Numbers: three, seven, eleven, nineteen.", "A short note.",
    "This recording is a little longer than the others, so that the shares differ in size."};

class ArrayJobFilesTest : public SpokenSuite {
 protected:
  static void SetUpTestSuite() {
    if (!makeSuiteFolder("veltran-cli-array")) return;
    std::vector<std::string> recordings;
    for (int i = 0; i < kRecordings; ++i) {
      std::string file = path("recordings/r" + std::to_string(i) + ".wav");
      fs::create_directories(fs::path(file).parent_path());
      writeSpeech(file + ".once.wav", kSentences[i % std::size(kSentences)]);
      testsupport::runProgram({"sox", file + ".once.wav", file, "repeat", std::to_string(i % 4 == 3 ? 8 : i % 3)});
      fs::remove(file + ".once.wav");
      recordings.push_back(file);
    }
    {
      std::ofstream manifest(path("manifest.txt"));
      for (const auto& file : recordings) manifest << file << "\n";
    }
    makeMicroModel(path("model"));
    // What one plain run gives, to compare every array run with.
    RunResult reference = veltran(joined(joined({"transcribe", "--model-path", path("model"), "--manifest",
                                                 path("manifest.txt"), "--output-dir", path("reference")},
                                                kKeepFirstDecoding),
                                         kFormats));
    if (reference.status != 0) throw std::runtime_error("reference run failed: " + reference.err);
  }

  static std::string source(const std::string& name) { return std::string(VELTRAN_SOURCE_DIR) + "/" + name; }

  // Each of the first `recordings` has exactly one txt, srt and json file and a completion marker in `out`
  // (and nothing else is there), and they say what the reference run says (the json apart from its
  // timings, which differ from run to run).
  static void expectOutputsLikeTheReference(const fs::path& out, int recordings = kRecordings) {
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(out))
      if (entry.is_regular_file()) files.insert(entry.path().filename());
    std::set<std::string> expected;
    for (int i = 0; i < recordings; ++i)
      for (const char* extension : {".txt", ".srt", ".json", ".done"}) expected.insert("r" + std::to_string(i) + extension);
    EXPECT_EQ(files, expected);
    for (int i = 0; i < recordings; ++i)
      for (const char* extension : {".txt", ".srt", ".json"}) {
        std::string name = "r" + std::to_string(i) + extension;
        EXPECT_TRUE(sameTranscript(out / name, path("reference/" + name))) << name;
      }
  }
};

// summary file → (input → status); inputs in the order of their lines, the closing line apart, and a last
// line still being written too.
std::vector<std::pair<std::string, std::string>> summaryEntries(const fs::path& file) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::string text = readText(file);
  for (const auto& line : lines(text.substr(0, text.rfind('\n') + 1))) {
    nlohmann::json entry = nlohmann::json::parse(line);
    if (!entry.contains("finished")) entries.emplace_back(entry["input"], entry["status"]);
  }
  return entries;
}

// The process whose command line holds `argument`; -1 when there is none.
pid_t processWithArgument(const std::string& argument) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string commandLine = readText(entry.path() / "cmdline");
    std::replace(commandLine.begin(), commandLine.end(), '\0', '\n');
    for (const auto& part : lines(commandLine))
      if (part == argument) return pid_t(std::stol(name));
  }
  return -1;
}

// Whether process `pid` still runs (a zombie has ended).
bool alive(pid_t pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  size_t state = stat.rfind(')');
  return state != std::string::npos && state + 2 < stat.size() && stat[state + 2] != 'Z';
}

std::string queue(const SlurmCluster& cluster) {
  std::string jobs;
  cluster.client({"squeue", "-h", "-o", "%i %T %r %S"}, &jobs);
  return "---- squeue\n" + jobs;
}

TEST_F(ArrayJobFilesTest, SlurmArrayWithAKilledAndRequeuedTaskTranscribesEveryRecordingOnce) {
  if (auto reason = SlurmCluster::unavailableReason()) GTEST_SKIP() << "No Slurm cluster can start here: " << *reason;
  SlurmCluster cluster(3);
  ASSERT_TRUE(cluster.running()) << cluster.failure();
  std::string out = path("slurm-out");
  fs::create_directories(path("slurm-logs"));

  std::string submitted;
  std::vector<std::string> sbatch = {"sbatch", "--parsable", "--array=0-2", "--cpus-per-task=1",
                                     "--output=" + path("slurm-logs/%A_%a.log"), "--chdir=" + path(""),
                                     "--export=ALL,VELTRAN=" + veltranBinary(),
                                     source("packaging/slurm/veltran-array.sbatch"), path("manifest.txt"), path("model"), out};
  ASSERT_EQ(cluster.client(joined(joined(sbatch, kKeepFirstDecoding), kFormats), &submitted), 0) << submitted;
  std::string job = submitted.substr(0, submitted.find_first_of(";\n"));
  std::string victim = job + "_1";
  fs::path victimSummary = fs::path(out) / "summaries" / "task-1.jsonl";

  // Freeze task 1's run as soon as it has finished its first recording, then requeue the task, which
  // kills the run. The test stops the process itself: a task suspended through Slurm may be left stopped
  // for good when it is requeued, and the node then never takes it back.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(victimSummary) && !readText(victimSummary).empty(); },
                        std::chrono::seconds(120), std::chrono::milliseconds(20)))
      << "task 1 finished nothing\n" << cluster.logs();
  pid_t run = processWithArgument(victimSummary.string());
  ASSERT_GT(run, 0) << "task 1's veltran is not running";
  ASSERT_EQ(kill(run, SIGSTOP), 0);
  auto finishedBefore = summaryEntries(victimSummary);
  std::map<std::string, fs::file_time_type> outputTimes;
  for (const auto& [input, status] : finishedBefore)
    outputTimes[input] = fs::last_write_time(fs::path(out) / (fs::path(input).stem().string() + ".txt"));
  std::string requeued;
  ASSERT_EQ(cluster.client({"scontrol", "requeue", victim}, &requeued), 0) << requeued;
  // A requeued job waits two minutes before it may start again; the test has no need to.
  ASSERT_TRUE(waitUntil(
      [&] {
        std::string state;
        return cluster.client({"squeue", "-h", "-j", victim, "-o", "%T"}, &state) == 0 && state == "PENDING\n";
      },
      std::chrono::seconds(60)))
      << "task 1 was not requeued\n" << cluster.logs();
  // Its old batch step must be gone from the node before it starts again, or the launch fails.
  std::string jobId;
  ASSERT_EQ(cluster.client({"squeue", "-h", "-j", victim, "-o", "%A"}, &jobId), 0) << jobId;
  // And its veltran must have died, or the next run finds the summary still held and is refused.
  ASSERT_TRUE(waitUntil([&] { return !cluster.jobOnNode(jobId) && !alive(run); }, std::chrono::seconds(120)))
      << "task 1's first run did not end\n" << cluster.logs();
  ASSERT_EQ(cluster.client({"scontrol", "update", "JobId=" + victim, "StartTime=now"}), 0);
  ASSERT_TRUE(waitUntil(
      [&] {
        std::string queued;
        return cluster.client({"squeue", "-h", "-j", job}, &queued) == 0 && queued.empty();
      },
      std::chrono::seconds(240)))
      << "the array did not finish\n" << queue(cluster) << cluster.logs();

  auto finishedAfter = summaryEntries(victimSummary);
  ASSERT_LT(finishedBefore.size(), finishedAfter.size()) << "task 1 was not stopped mid-way";
  std::map<std::string, std::string> after(finishedAfter.begin(), finishedAfter.end());
  for (const auto& [input, status] : finishedBefore) {
    EXPECT_EQ(after[input], "skipped") << input << " was redone after the requeue";
    EXPECT_EQ(fs::last_write_time(fs::path(out) / (fs::path(input).stem().string() + ".txt")), outputTimes[input]);
  }
  std::set<std::string> inputs;
  for (int task = 0; task < 3; ++task)
    for (const auto& [input, status] : summaryEntries(fs::path(out) / "summaries" / ("task-" + std::to_string(task) + ".jsonl"))) {
      EXPECT_TRUE(inputs.insert(input).second) << input << " is in two shares";
      EXPECT_NE(status, "failed") << input;
    }
  EXPECT_EQ(inputs.size(), size_t(kRecordings));
  expectOutputsLikeTheReference(out);

  RunResult report = veltran({"merge-report", out + "/summaries"});
  EXPECT_EQ(report.status, 0) << report.err;
  EXPECT_NE(report.out.find("Inputs: 12\n"), std::string::npos) << report.out;
  EXPECT_NE(report.out.find("Failed: 0\n"), std::string::npos) << report.out;
}

// The transcribe Job's container command, as JSON, from the YAML file (Debian's python3-yaml reads it).
nlohmann::json kubernetesDocuments() {
  std::string json;
  int status = testsupport::runProgram(
      {VELTRAN_TEST_PYTHON, "-c",
       "import json, sys, yaml; print(json.dumps(list(yaml.safe_load_all(open(sys.argv[1])))))",
       std::string(VELTRAN_SOURCE_DIR) + "/packaging/kubernetes/veltran-indexed-job.yaml"},
      &json);
  if (status != 0) throw std::runtime_error("cannot read the Kubernetes manifest: " + json);
  return nlohmann::json::parse(json);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TEST_F(ArrayJobFilesTest, KubernetesIndexedJobSplitsTheManifestOverItsCompletions) {
  nlohmann::json documents = kubernetesDocuments();
  ASSERT_EQ(documents.size(), 2u);
  const nlohmann::json& download = documents[0];
  const nlohmann::json& job = documents[1];
  EXPECT_EQ(download["kind"], "Job");
  EXPECT_EQ(download["spec"]["template"]["spec"]["containers"][0]["command"][1], "download");
  EXPECT_EQ(job["kind"], "Job");
  EXPECT_EQ(job["spec"]["completionMode"], "Indexed");
  int completions = job["spec"]["completions"];
  EXPECT_GT(completions, 1);
  EXPECT_EQ(job["spec"]["parallelism"], completions);
  EXPECT_NE(job["spec"]["template"]["spec"]["restartPolicy"], "Always");
  std::vector<std::string> command = job["spec"]["template"]["spec"]["containers"][0]["command"];
  ASSERT_GE(command.size(), 2u);
  EXPECT_EQ(command[0], "veltran");
  EXPECT_EQ(command[1], "transcribe");
  auto valueOf = [&](const std::string& option) {
    auto at = std::find(command.begin(), command.end(), option);
    return at != command.end() && at + 1 != command.end() ? *(at + 1) : std::string();
  };
  EXPECT_EQ(valueOf("--shard-count"), std::to_string(completions)) << "every completion index needs its share";
  EXPECT_NE(std::find(command.begin(), command.end(), "--skip-existing"), command.end());
  EXPECT_NE(valueOf("--summary").find("$(JOB_COMPLETION_INDEX)"), std::string::npos);
  // Both Jobs mount the same shared volume; the model comes from it.
  EXPECT_EQ(download["spec"]["template"]["spec"]["volumes"], job["spec"]["template"]["spec"]["volumes"]);
  std::string mount = job["spec"]["template"]["spec"]["containers"][0]["volumeMounts"][0]["mountPath"];
  EXPECT_EQ(valueOf("--model-path").rfind(mount + "/", 0), 0u);

  // Run the command once per index, as the pods would, with the shared volume in a local folder.
  testsupport::TemporaryFolder shared;
  fs::path model = replaced(valueOf("--model-path"), mount, shared.path().string());
  fs::create_directories(model);
  fs::copy(path("model"), model, fs::copy_options::recursive);
  // A third of the recordings: enough for several shares, while ten runs stay quick.
  constexpr int kListed = kRecordings / 3;
  {
    std::ofstream manifest(replaced(valueOf("--manifest"), mount, shared.path().string()));
    for (int i = 0; i < kListed; ++i) manifest << lines(readText(path("manifest.txt")))[size_t(i)] << "\n";
  }
  for (int index = 0; index < completions; ++index) {
    std::vector<std::string> arguments;
    for (size_t i = 1; i < command.size(); ++i)
      arguments.push_back(replaced(replaced(command[i], mount, shared.path().string()), "$(JOB_COMPLETION_INDEX)",
                                   std::to_string(index)));
    RunResult run = veltran(joined(joined(arguments, kKeepFirstDecoding), kFormats),
                            {"JOB_COMPLETION_INDEX=" + std::to_string(index)});
    ASSERT_EQ(run.status, 0) << "index " << index << ": " << run.err;
  }
  expectOutputsLikeTheReference(replaced(valueOf("--output-dir"), mount, shared.path().string()), kListed);
}

}  // namespace
