// veltran transcribe over a manifest split into shards, resumable outputs (--skip-existing and completion
// markers), per-shard summaries and veltran merge-report, run as a subprocess on spoken recordings and a
// generated micro model. Sharding is checked on inputs that fail to decode: they cost nothing to
// "transcribe" and still appear in the summary of the shard that took them.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <csignal>
#include <set>

#include <nlohmann/json.hpp>

#include "cli/CliTestSupport.h"

using namespace clitest;

namespace {

// The recordings and the model are made once and shared by the tests below, so a test that needs
// to change a recording works on a copy in its own temporary folder.
class ShardedTranscribeTest : public SpokenSuite {
 protected:
  static void SetUpTestSuite() {
    // When makeSuiteFolder returns false, no recordings or model are generated.
    if (!makeSuiteFolder("veltran-cli-shards")) return;
    writeSpeech(path("first.wav"), "The first recording of the archive.");
    writeSpeech(path("second.wav"), "A second and somewhat longer recording of the same archive.");
    makeMicroModel(path("model"));
  }

  // The caller's arguments come last, after the model and the decoding options. The default model
  // is evaluated at each call, so path("model") is looked up after the suite folder has been set
  // up.
  static std::vector<std::string> transcribe(const std::vector<std::string>& arguments,
                                             const std::string& model = path("model")) {
    return joined(joined({"transcribe", "--model-path", model}, kKeepFirstDecoding), arguments);
  }
  static void writeManifest(const fs::path& file, const std::vector<std::string>& paths) {
    // The stream closes when the function returns, so the whole manifest is on disk before a
    // subprocess opens it.
    std::ofstream out(file);
    for (const auto& entry : paths) out << entry << "\n";
  }
  // summary file → (input → status); the closing line apart.
  static std::map<std::string, std::string> statuses(const fs::path& summary) {
    // Keyed by the input as the summary spells it. An input listed twice in one summary would show
    // up once, with its later status.
    std::map<std::string, std::string> answer;
    for (const auto& line : lines(readText(summary))) {
      // A malformed line makes parse throw, which fails the calling test, so reading a summary
      // this way also checks that its lines are valid JSON.
      nlohmann::json entry = nlohmann::json::parse(line);
      // The closing line carries "finished" and has no input of its own, so it must not become an
      // entry of the map.
      if (!entry.contains("finished")) answer[entry["input"]] = entry["status"];
    }
    return answer;
  }
};

// Junk files of the given sizes: each fails to decode at once, but is still dealt to a shard.
std::vector<std::string> junkInputs(const testsupport::TemporaryFolder& folder, const std::vector<size_t>& sizes) {
  std::vector<std::string> paths;
  for (size_t i = 0; i < sizes.size(); ++i) {
    // The position in the list goes into the name, so callers can refer to a file as inputs[i] and
    // two files of equal size still have different paths.
    paths.push_back(folder.file("junk" + std::to_string(i) + ".wav"));
    // The temporary stream is closed at the end of the statement, so the file has its full size
    // before the program looks at it.
    std::ofstream(paths.back()) << std::string(sizes[i], 'x');
  }
  return paths;
}

TEST_F(ShardedTranscribeTest, SharesAreBalancedBySizeAndTogetherHoldEveryInputOnce) {
  testsupport::TemporaryFolder work;
  // Dealt largest first to the lightest share: 900 | 700 | 500, 300 to the third, 200 to the second,
  // 100 to the third, and 50 to the share with the fewest files when all three hold 900 bytes.
  std::vector<std::string> inputs = junkInputs(work, {900, 100, 500, 300, 700, 200, 50});
  writeManifest(work.path() / "manifest.txt", inputs);
  // The indices follow manifest order, not size order: inputs[4] and inputs[5] are the files of
  // 700 and 200 bytes, and inputs[2], inputs[3] and inputs[1] hold 500 + 300 + 100. The first
  // share is 900 + 50.
  const std::vector<std::set<std::string>> expected = {
      {inputs[0], inputs[6]}, {inputs[4], inputs[5]}, {inputs[2], inputs[3], inputs[1]}};
  for (int shard = 0; shard < 3; ++shard) {
    fs::path summary = work.path() / ("shard" + std::to_string(shard) + ".jsonl");
    // The three shares are taken by separate processes that are given nothing but the same
    // manifest and count, so each must work out the same split on its own.
    RunResult run = veltran(transcribe({"--manifest", work.file("manifest.txt"), "--shard-index", std::to_string(shard),
                                        "--shard-count", "3", "--summary", summary.string(), "--output-dir",
                                        work.file("out")}));
    EXPECT_EQ(run.status, 1) << "junk inputs fail";
    std::set<std::string> taken;
    for (const auto& [input, status] : statuses(summary)) {
      taken.insert(input);
      EXPECT_EQ(status, "failed") << input;
    }
    // Comparing the exact set for each of the three shares also proves that no input is taken
    // twice or left out, since the expected sets are disjoint and together hold all seven files.
    EXPECT_EQ(taken, expected[size_t(shard)]) << "shard " << shard;
    // A failed input costs one line on standard error, and every input here fails, so the number
    // of lines equals the size of the share.
    EXPECT_EQ(lines(run.err).size(), taken.size()) << run.err;
  }
}

TEST_F(ShardedTranscribeTest, SchedulerVariablesPickTheShareOfAManifest) {
  testsupport::TemporaryFolder work;
  std::vector<std::string> inputs = junkInputs(work, {900, 100, 500, 300, 700, 200, 50});
  writeManifest(work.path() / "manifest.txt", inputs);
  std::string manifest = work.file("manifest.txt");
  // Runs one task and returns the inputs its summary names. All calls write the same summary path,
  // so a run must replace what the previous one left; otherwise the last expectation below would
  // still see inputs[5].
  auto shareOf = [&](const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                     const std::string& input = "/dev/null") {
    fs::path summary = work.path() / "summary.jsonl";
    RunResult run = veltran(transcribe(joined(arguments, {"--summary", summary.string(), "--output-dir", work.file("out")})),
                            environment, input);
    std::set<std::string> taken;
    for (const auto& [path, status] : statuses(summary)) taken.insert(path);
    return taken;
  };
  // With the sizes of the previous test, share 1 of 3 holds the 700-byte and the 200-byte file.
  // The manifest cases below reach this share by different routes.
  const std::set<std::string> second = {inputs[4], inputs[5]};
  EXPECT_EQ(shareOf({"--manifest", manifest}, {"SLURM_ARRAY_TASK_ID=1", "SLURM_ARRAY_TASK_COUNT=3"}), second);
  // The lowest id is subtracted from the task's own: 5 - 4 = 1, the same share as in the call
  // above.
  EXPECT_EQ(shareOf({"--manifest", manifest},
                    {"SLURM_ARRAY_TASK_ID=5", "SLURM_ARRAY_TASK_MIN=4", "SLURM_ARRAY_TASK_COUNT=3"}),
            second)
      << "array ids counted from the first one";
  // This variable carries an index but no count, so the count has to come from the flag.
  EXPECT_EQ(shareOf({"--manifest", manifest, "--shard-count", "3"}, {"JOB_COMPLETION_INDEX=1"}), second);
  // The third argument names the file fed to standard input, which the program reads because the
  // manifest is given as "-".
  EXPECT_EQ(shareOf({"--manifest", "-", "--shard-index", "1", "--shard-count", "3"}, {}, manifest), second)
      << "the manifest read from standard input";
  // The flag supplies index 1 in place of the variable's 0, while the count of 3 still comes from
  // the scheduler, so the two sources can be mixed.
  EXPECT_EQ(shareOf({"--manifest", manifest, "--shard-index", "1"}, {"SLURM_ARRAY_TASK_ID=0", "SLURM_ARRAY_TASK_COUNT=3"}),
            second)
      << "flags win over the scheduler's variables";
  // Task 2 of 3 would get nothing if these two files were split, since two inputs fill shares 0
  // and 1 at most. Finding both in the summary shows that the variables were not applied.
  EXPECT_EQ(shareOf({inputs[4], inputs[0]}, {"SLURM_ARRAY_TASK_ID=2", "SLURM_ARRAY_TASK_COUNT=3"}),
            (std::set<std::string>{inputs[4], inputs[0]}))
      << "files named on the command line are not split by the scheduler's variables";
}

// Tasks of one array start at different times: a recording missing when the first started and present
// when the others did must not move between shares (a requeued task must take its old share, too).
TEST_F(ShardedTranscribeTest, TasksStartingAtDifferentTimesDealTheSameShares) {
  testsupport::TemporaryFolder work;
  std::vector<std::string> inputs = junkInputs(work, {900, 100, 500, 300, 700, 200});
  inputs.push_back(work.file("late.wav"));
  writeManifest(work.path() / "manifest.txt", inputs);
  auto runTask = [&](int task) {
    veltran(transcribe({"--manifest", work.file("manifest.txt"), "--output-dir", work.file("out"), "--summary",
                        work.file("task-" + std::to_string(task) + ".jsonl"), "--shard-index", std::to_string(task),
                        "--shard-count", "3"}));
    return statuses(work.path() / ("task-" + std::to_string(task) + ".jsonl"));
  };
  // The first task deals its share while late.wav is named in the manifest but does not exist yet.
  auto first = runTask(0);
  // At 2000 bytes this is now the largest input. A deal by present sizes would place it first and
  // push the 900-byte file from share 0 to share 1, so that file would be taken a second time.
  std::ofstream(inputs.back()) << std::string(2000, 'x');
  // A multiset keeps duplicates, so an input taken by two tasks makes the comparison fail, just as
  // one taken by none does.
  std::multiset<std::string> taken;
  for (const auto& share : {first, runTask(1), runTask(2)})
    for (const auto& [input, status] : share) taken.insert(input);
  EXPECT_EQ(taken, std::multiset<std::string>(inputs.begin(), inputs.end()));
  // late.wav fails whether it is absent or junk, so the statuses can be compared as well as the
  // names, whichever share holds it.
  EXPECT_EQ(runTask(0), first) << "a requeued task takes the share it had";

  RunResult report = veltran({"merge-report", work.file("task-0.jsonl"), work.file("task-1.jsonl"),
                              work.file("task-2.jsonl"), "--manifest", work.file("manifest.txt")});
  // The seven failures include late.wav. "Missing: 0" means something else: no input of the
  // manifest is absent from all the summaries, even if its file was absent from disk.
  EXPECT_NE(report.out.find("Inputs: 7\nTranscribed: 0 (0 in the last pass, 0 finished by an earlier pass)\nFailed: 7\n"
                            "Missing: 0\n"),
            std::string::npos)
      << report.out << report.err;
}

// A share count far beyond the inputs costs no more than one of their number.
TEST_F(ShardedTranscribeTest, ShareCountsBeyondTheInputsLeaveTheLaterSharesEmpty) {
  testsupport::TemporaryFolder work;
  std::string junk = junkInputs(work, {64}).front();
  // The larger count still fits a signed 64-bit integer, whose maximum is about 9.22e18, but
  // nothing could be allocated or looped over once per share at that size.
  for (const char* count : {"1000000000", "9000000000000000000"}) {
    SCOPED_TRACE(count);
    // The recording is far larger than 64 bytes, so it is dealt first and goes to share 0, the
    // junk goes to share 1, and from share 2 on nothing is left. Files named on the command line
    // are split here because the flags ask for it.
    for (const auto& [index, expected] :
         std::vector<std::pair<std::string, std::map<std::string, std::string>>>{
             {"0", {{path("first.wav"), "done"}}}, {"1", {{junk, "failed"}}}, {"2", {}}}) {
      RunResult run = veltran(transcribe({path("first.wav"), junk, "--output-dir", work.file("out"), "--summary",
                                          work.file("s.jsonl"), "--shard-index", index, "--shard-count", count}));
      // An empty share is a success, so an array with more tasks than inputs does not report
      // failed tasks. Share 1 exits with 1 because its one input is junk.
      EXPECT_EQ(run.status, index == "1" ? 1 : 0) << run.err;
      EXPECT_EQ(statuses(work.path() / "s.jsonl"), expected) << "share " << index;
    }
  }
}

TEST_F(ShardedTranscribeTest, ShardAndManifestMistakesAreUsageErrors) {
  testsupport::TemporaryFolder work;
  // Pairs of arguments and environment. In order: an index equal to the count, when indices run
  // from 0 to count - 1; an index without a count; a completion index without a count; a task id
  // that is not a number; --skip-existing without an output folder; and no input at all.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> usage = {
      {{path("first.wav"), "--shard-index", "3", "--shard-count", "3"}, {}},
      {{path("first.wav"), "--shard-index", "1"}, {}},
      {{"--manifest", path("first.wav")}, {"JOB_COMPLETION_INDEX=2"}},
      {{"--manifest", path("first.wav")}, {"SLURM_ARRAY_TASK_ID=x", "SLURM_ARRAY_TASK_COUNT=3"}},
      {{path("first.wav"), "--skip-existing"}, {}},
      {{}, {}},
  };
  for (const auto& [arguments, environment] : usage) {
    RunResult run = veltran(transcribe(arguments), environment);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(arguments) << run.err;
    EXPECT_NE(run.err, "");
    // Nothing may appear on standard output, so a script that captures the text never mistakes a
    // usage message for a transcript.
    EXPECT_EQ(run.out, "");
  }
  // A manifest that cannot be read is a failure of the run and not of the command line, hence
  // status 1 where the cases above give 2.
  RunResult missing = veltran(transcribe({"--manifest", work.file("absent.txt")}));
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "veltran: cannot read the manifest " + work.file("absent.txt") + "\n");
}

struct Outputs {
  std::map<std::string, fs::file_time_type> times;  // output file → modification time
};

// Completion markers are left out, so the comparison is about the transcripts alone and would not
// notice a marker being rewritten.
Outputs outputTimes(const fs::path& folder) {
  Outputs outputs;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() != ".done") outputs.times[entry.path().filename()] = entry.last_write_time();
  return outputs;
}

TEST_F(ShardedTranscribeTest, SkipExistingRedoesOnlyWhatIsMissingOrMadeDifferently) {
  testsupport::TemporaryFolder work;
  // The test changes the modification time of first.wav later, which must not touch the recordings
  // shared by the suite.
  fs::copy_file(path("first.wav"), work.path() / "first.wav");
  fs::copy_file(path("second.wav"), work.path() / "second.wav");
  writeManifest(work.path() / "manifest.txt", {work.file("first.wav"), work.file("second.wav")});
  testsupport::TemporaryFolder otherModel;
  makeMicroModel(otherModel.path() / "model", {"--seed", "11"});
  std::string out = work.file("out");
  // Runs the same resumable command with extra options or another model and returns the status by
  // file stem. The steps below build on each other: each one starts from the outputs and markers
  // the previous run left.
  auto run = [&](const std::vector<std::string>& extra, const std::string& model = path("model")) {
    std::vector<std::string> arguments = {"--manifest", work.file("manifest.txt"), "--output-dir", out,
                                          "--format", "txt,json", "--skip-existing", "--summary", work.file("s.jsonl")};
    RunResult result = veltran(transcribe(joined(arguments, extra), model));
    EXPECT_EQ(result.status, 0) << result.err;
    std::map<std::string, std::string> byName;
    for (const auto& [input, status] : statuses(work.path() / "s.jsonl")) byName[fs::path(input).stem()] = status;
    return byName;
  };
  using Statuses = std::map<std::string, std::string>;
  EXPECT_EQ(run({}), (Statuses{{"first", "done"}, {"second", "done"}}));
  Outputs before = outputTimes(out);
  EXPECT_EQ(run({}), (Statuses{{"first", "skipped"}, {"second", "skipped"}}));
  // The status alone would not show that the files were left as they were, so their modification
  // times are compared too.
  EXPECT_EQ(outputTimes(out).times, before.times) << "skipped outputs are not rewritten";

  // With two formats requested, losing one of them is enough to redo the input, although
  // second.txt and the marker are still there.
  fs::remove(fs::path(out) / "second.json");
  EXPECT_EQ(run({}), (Statuses{{"first", "skipped"}, {"second", "done"}})) << "a missing output";
  // The contents stay the same, so a new modification time alone is enough to redo the input. Five
  // seconds ahead makes the time differ even where file times are coarse.
  fs::last_write_time(work.path() / "first.wav", fs::file_time_type::clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(run({}), (Statuses{{"first", "done"}, {"second", "skipped"}})) << "a changed recording";
  // Opening the stream truncates the marker, while the outputs stay complete. An unreadable marker
  // must lead to a new transcription, not to an error: the run still has to exit with 0.
  std::ofstream(fs::path(out) / "second.done") << "{ damaged";
  EXPECT_EQ(run({}), (Statuses{{"first", "skipped"}, {"second", "done"}})) << "a damaged marker";
  // The option stays in all later calls, so that each following step differs from the one before
  // it in a single respect.
  EXPECT_EQ(run({"--without-timestamps"}), (Statuses{{"first", "done"}, {"second", "done"}})) << "other options";
  EXPECT_EQ(run({"--without-timestamps"}, otherModel.file("model")), (Statuses{{"first", "done"}, {"second", "done"}}))
      << "another model";
  // Repeating the previous command skips both inputs, which shows that the redo also renewed the
  // markers for the new model.
  EXPECT_EQ(run({"--without-timestamps"}, otherModel.file("model")),
            (Statuses{{"first", "skipped"}, {"second", "skipped"}}));
  EXPECT_EQ(run({"--without-timestamps", "--precision", "exact"}, otherModel.file("model")),
            (Statuses{{"first", "done"}, {"second", "done"}}))
      << "another precision";
  // Naming both stages gives the same choice as a bare "exact", so what counts for skipping is the
  // parsed precision and not its text.
  EXPECT_EQ(run({"--without-timestamps", "--precision", "decoder=exact,encoder=exact"}, otherModel.file("model")),
            (Statuses{{"first", "skipped"}, {"second", "skipped"}}))
      << "the same precision, written another way";
}

// A marker vouches only for the outputs written just before it: whatever rewrites them later, a rerun
// with --skip-existing must not skip the input on the strength of the old marker.
TEST_F(ShardedTranscribeTest, AMarkerNeverVouchesForOutputsThatChangedAfterIt) {
  const struct {
    const char* change;
    // Changes the outputs in the folder it is given after a marker has been written for them.
    std::function<void(const std::string& out)> rewrite;
  } cases[] = {
      {"a run with other options and without --skip-existing",
       [](const std::string& out) {
         RunResult run = veltran(transcribe({path("first.wav"), "--output-dir", out, "--keep-special-tokens"}));
         ASSERT_EQ(run.status, 0) << run.err;
         // Proves that the outputs really changed. If both runs wrote the same text, the
         // comparison at the end would hold without testing anything.
         ASSERT_NE(readText(fs::path(out) / "first.txt").find("<|"), std::string::npos);
       }},
      {"an output replaced behind the marker's back",
       [](const std::string& out) { std::ofstream(fs::path(out) / "first.txt") << "edited\n"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    testsupport::TemporaryFolder work;
    std::string out = work.file("out");
    // Runs the resumable command and returns the status of its one input. Had the summary no entry
    // for it, the lookup would give an empty string, which matches no expected status.
    auto resumable = [&] {
      RunResult run = veltran(transcribe({path("first.wav"), "--output-dir", out, "--skip-existing", "--summary",
                                          work.file("s.jsonl")}));
      EXPECT_EQ(run.status, 0) << run.err;
      return statuses(work.path() / "s.jsonl")[path("first.wav")];
    };
    ASSERT_EQ(resumable(), "done");
    // Kept so that the last check can show that the redo brought back the original text, and not
    // merely that the status said "done".
    std::string made = readText(fs::path(out) / "first.txt");
    c.rewrite(out);
    EXPECT_EQ(resumable(), "done");
    EXPECT_EQ(readText(fs::path(out) / "first.txt"), made);
  }
}

TEST_F(ShardedTranscribeTest, SummaryLinesCarryTheFiguresOfEachInput) {
  testsupport::TemporaryFolder work;
  std::string junk = junkInputs(work, {64}).front();
  RunResult run = veltran(transcribe({path("first.wav"), junk, "--output-dir", work.file("out"), "--summary",
                                      work.file("summary.jsonl")}));
  EXPECT_EQ(run.status, 1);
  std::vector<std::string> summary = lines(readText(work.path() / "summary.jsonl"));
  ASSERT_EQ(summary.size(), 3u);
  // JSON objects compare by content, so the order in which the program writes the two keys does
  // not matter. The count covers failed inputs as well as finished ones.
  EXPECT_EQ(nlohmann::json::parse(summary[2]), (nlohmann::json{{"finished", true}, {"inputs", 2}}));
  nlohmann::json done = nlohmann::json::parse(summary[0]);
  nlohmann::json failed = nlohmann::json::parse(summary[1]);
  EXPECT_EQ(done["input"], path("first.wav"));
  EXPECT_EQ(done["status"], "done");
  // The bounds are wide because the exact length of the spoken sentence is not fixed by the test;
  // they catch a figure in the wrong unit, such as milliseconds.
  EXPECT_GT(done["audioSeconds"].get<double>(), 1.0);
  EXPECT_LT(done["audioSeconds"].get<double>(), 10.0);
  EXPECT_GT(done["processingSeconds"].get<double>(), 0.0);
  EXPECT_TRUE(done["error"].is_null());
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_TRUE(failed["audioSeconds"].is_null());
  // The expected standard error is built from the summary's own error text, so both places must
  // give the same reason, and nothing else may be printed.
  EXPECT_EQ("veltran: " + junk + ": " + failed["error"].get<std::string>() + "\n", run.err);
}

// The line break is a separate literal because a raw string does not interpret escapes.
constexpr const char* kClosingLine = R"({"finished":true,"inputs":2})" "\n";

TEST_F(ShardedTranscribeTest, MergeReportTotalsShardsCountingEachInputOnce) {
  testsupport::TemporaryFolder work;
  fs::create_directories(work.path() / "summaries");
  // Over the three summaries the audio adds up to 3600 + 1800 + 1800 = 7200 seconds, or 2 hours,
  // and the processing to 360 + 90 + 90 = 540 seconds, or 0.150 hours. The factor is 540 / 7200 =
  // 0.075.
  std::ofstream(work.path() / "summaries" / "task-0.jsonl")
      << R"({"input":"a.wav","status":"done","audioSeconds":3600,"processingSeconds":360,"error":null})" "\n"
      << R"({"input":"b.wav","status":"failed","audioSeconds":null,"processingSeconds":null,"error":"cannot decode"})" "\n"
      << kClosingLine;
  std::ofstream(work.path() / "summaries" / "task-1.jsonl")
      << R"({"input":"c.wav","status":"skipped","audioSeconds":1800,"processingSeconds":90,"error":null})" "\n"
      << R"({"input":"d.wav","status":"failed","audioSeconds":null,"processingSeconds":null,"error":"no such file"})" "\n"
      << kClosingLine;
  // "./d.wav" is the "d.wav" that failed in the summary before, so there are four inputs and not
  // five, and the success replaces the failure. With a.wav it makes two done in the last pass; the
  // skipped c.wav is the one from an earlier pass.
  std::ofstream(work.path() / "summaries" / "task-2.jsonl")
      << R"({"input":"./d.wav","status":"done","audioSeconds":1800,"processingSeconds":90,"error":null})" "\n"
      << kClosingLine;
  // A file in the folder that is not a .jsonl summary must be passed over silently, as the empty
  // standard error below confirms.
  std::ofstream(work.path() / "summaries" / "notes.txt") << "not a summary";

  RunResult run = veltran({"merge-report", work.file("summaries")});
  EXPECT_EQ(run.status, 1) << "an input failed";
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "Inputs: 4\n"
            "Transcribed: 3 (2 in the last pass, 1 finished by an earlier pass)\n"
            "Failed: 1\n"
            "Audio: 2.000 hours\n"
            "Processing: 0.150 hours\n"
            "Real-time factor: 0.075\n"
            "failed: b.wav: cannot decode\n");

  // A single file can be given in place of a folder. It holds no failure, so the status is 0.
  RunResult good = veltran({"merge-report", work.file("summaries/task-2.jsonl")});
  EXPECT_EQ(good.status, 0) << good.out << good.err;
}

// What keeps a report from vouching for the whole run: a summary whose task was killed, a damaged line
// (it is named, and the rest still counts), and, with --manifest, an input that no summary holds.
TEST_F(ShardedTranscribeTest, MergeReportNamesWhatIsUnfinishedDamagedOrMissing) {
  testsupport::TemporaryFolder work;
  fs::create_directories(work.path() / "summaries");
  std::ofstream(work.path() / "summaries" / "task-0.jsonl")
      << R"({"input":"a.wav","status":"done","audioSeconds":3600,"processingSeconds":360,"error":null})" "\n"
      << kClosingLine;
  // The first line is broken JSON, so c.wav counts as missing, while d.wav on the next line is
  // still added to the totals.
  std::ofstream(work.path() / "summaries" / "task-1.jsonl")
      << R"({"input":"c.wav","status":"done","audioSeconds":1800,"processingSeconds":90,"error":nul{"i{"input")" "\n"
      << R"({"input":"d.wav","status":"done","audioSeconds":1800,"processingSeconds":90,"error":null})" "\n"
      << kClosingLine;
  // Without a closing line the summary is reported as unfinished, yet its entry counts: a.wav,
  // d.wav and e.wav make the three transcribed inputs.
  std::ofstream(work.path() / "summaries" / "task-2.jsonl")
      << R"({"input":"e.wav","status":"done","audioSeconds":1800,"processingSeconds":90,"error":null})" "\n";
  // The second spelling of a.wav adds nothing, so the manifest holds five inputs. Nothing mentions
  // f.wav, and c.wav stands on the damaged line alone, hence two missing.
  std::ofstream(work.path() / "manifest.txt") << "a.wav\nc.wav\nd.wav\ne.wav\nf.wav\n./a.wav\n";

  RunResult run = veltran({"merge-report", work.file("summaries"), "--manifest", work.file("manifest.txt")});
  EXPECT_EQ(run.status, 1);
  // Searching backwards from position 0 can match at the very start and nowhere else, so this
  // checks a prefix and leaves the parser's own wording open.
  EXPECT_EQ(run.err.rfind("veltran: " + work.file("summaries/task-1.jsonl") + " line 1 is not a summary entry: ", 0),
            0u)
      << run.err;
  EXPECT_EQ(lines(run.err).size(), 1u) << run.err;
  EXPECT_EQ(run.out,
            "Inputs: 5\n"
            "Transcribed: 3 (3 in the last pass, 0 finished by an earlier pass)\n"
            "Failed: 0\n"
            "Missing: 2\n"
            "Audio: 2.000 hours\n"
            "Processing: 0.150 hours\n"
            "Real-time factor: 0.075\n"
            "missing: c.wav: in no summary\n"
            "missing: f.wav: in no summary\n"
            "unfinished: " + work.file("summaries/task-2.jsonl") +
                ": its task stopped before the end of its share; run that task again\n");
}

// A duplicate task (or a requeue overlapping the old one) must not write into the summary that a running
// task writes; a task killed mid-way leaves a summary that reads as unfinished, until a rerun ends it.
TEST_F(ShardedTranscribeTest, ASecondRunOfAShareIsRefusedAndAKilledRunsSummaryReadsAsUnfinished) {
  testsupport::TemporaryFolder work;
  std::vector<std::string> arguments = {path("first.wav"), path("second.wav"), "--output-dir", work.file("out"),
                                        "--skip-existing", "--summary", work.file("task-0.jsonl")};
  auto report = [&] { return veltran({"merge-report", work.file("task-0.jsonl")}); };
  {
    // The inner block ends the life of this process object before the report and the rerun below.
    VeltranProcess first(transcribe(arguments));
    // Waits for the first entry to be written, so that the summary has content that a second run
    // could damage.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return readText(work.path() / "task-0.jsonl").find("\"done\"") != std::string::npos; },
        std::chrono::seconds(120), std::chrono::milliseconds(20)))
        << first.err();
    // A stopped process stays alive and keeps its hold on the summary but writes nothing more, so
    // the text read next cannot change while the second run is tried.
    first.signal(SIGSTOP);
    std::string written = readText(work.path() / "task-0.jsonl");
    RunResult second = veltran(transcribe(arguments));
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "veltran: transcribe: the summary " + work.file("task-0.jsonl") +
                              " is being written by another run of the same share (a duplicate or overlapping task); "
                              "let that one finish\n");
    // The refusal has to come before the summary is opened for writing, or the entry of the
    // running task would be lost.
    EXPECT_EQ(readText(work.path() / "task-0.jsonl"), written);
    // SIGKILL also ends a stopped process and cannot be handled, so no closing line gets written.
    first.signal(SIGKILL);
  }
  RunResult killed = report();
  EXPECT_EQ(killed.status, 1);
  EXPECT_NE(killed.out.find("unfinished: " + work.file("task-0.jsonl") + ": "), std::string::npos) << killed.out;

  // The killed run's hold on the summary must not outlast its process, or this rerun would be
  // refused like the second one.
  RunResult rerun = veltran(transcribe(arguments));
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  RunResult whole = report();
  EXPECT_EQ(whole.status, 0) << whole.out;
  EXPECT_NE(whole.out.find("Inputs: 2\n"), std::string::npos) << whole.out;
}

TEST_F(ShardedTranscribeTest, OneFileUnderSeveralNamesIsTranscribedOnce) {
  testsupport::TemporaryFolder work;
  // The folder "sub" has to exist for the path through "sub/.." to resolve to the file.
  fs::create_directories(work.path() / "in" / "sub");
  fs::copy_file(path("first.wav"), work.path() / "in" / "a.wav");
  std::string folder = work.file("in");
  RunResult run = veltran(transcribe({folder + "/a.wav", folder + "/./a.wav", folder + "/sub/../a.wav", "--output-dir",
                                      work.file("out"), "--summary", work.file("s.jsonl")}));
  EXPECT_EQ(run.status, 0) << run.err;
  // The summary keeps the first spelling that was given and has no entry for the other two.
  EXPECT_EQ(statuses(work.path() / "s.jsonl"), (std::map<std::string, std::string>{{folder + "/a.wav", "done"}}));
  std::set<std::string> outputs;
  for (const auto& entry : fs::directory_iterator(work.path() / "out")) outputs.insert(entry.path().filename());
  // The whole folder is compared: there is no second, numbered transcript, and no completion
  // marker either, as the run did not ask for --skip-existing.
  EXPECT_EQ(outputs, std::set<std::string>{"a.txt"});
}

}  // namespace
