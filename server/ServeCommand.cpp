// veltran serve [options]: loads one model (the bundled demo model unless --model or --model-path names
// another) and answers the OpenAI audio API on 127.0.0.1:8178 until SIGINT or SIGTERM, after which it
// accepts nothing new, lets running transcriptions finish for a few seconds, cancels what is left and
// exits 0. Standard error gets one line when it listens and one per request.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "cli/DecodingFlags.h"
#include "cli/Engine.h"
#include "cli/ModelOptions.h"
#include "cli/PrecisionOption.h"
#include "cli/StopSignals.h"
#include "engine/models/ModelDownload.h"
#include "server/AudioApi.h"
#include "server/HttpServer.h"
#include "server/ModelPool.h"
#include "server/ServeCommand.h"
#include "server/TranscriptionQueue.h"

namespace veltran::server {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kBytesPerMegabyte = 1024 * 1024;
// How long running transcriptions may go on after a stop signal before they are cancelled, and how long
// answers then have to reach their clients.
constexpr std::chrono::seconds kFinishingTime{3};
constexpr std::chrono::seconds kDeliveryTime{2};
constexpr const char* kBundledModel = "demo-en";

struct ServeOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 8178;
  cli::ModelOptions model;
  std::string apiKeyFile;
  uint64_t maxUploadMegabytes = 200;
  size_t maxQueue = 16;
  size_t workers = 1;
  size_t maxModels = 1;
  int64_t headerTimeout = 10;
  int64_t bodyTimeout = 300;
  cli::DecodingFlags decoding;
};

// The bundled demo model, installed beside the program: <prefix>/share/veltran/models/demo-en for
// <prefix>/bin/veltran (a build folder lays it out the same way).
fs::path bundledModelFolder() {
  std::error_code error;
  fs::path program = fs::read_symlink("/proc/self/exe", error);
  fs::path folder = program.parent_path().parent_path() / "share" / "veltran" / "models" / kBundledModel;
  if (!fs::is_directory(folder))
    throw std::runtime_error("The bundled model is not installed at " + folder.string() +
                             "; name a model with --model or --model-path");
  if (!fs::exists(folder / "tokenizer.json"))
    throw std::runtime_error("The bundled model at " + folder.string() +
                             " has no tokenizer.json; name a model with --model or --model-path");
  return folder;
}

// The model the server starts with: its id (the name, or the folder's name) and folder.
std::pair<std::string, fs::path> startModel(const cli::ModelOptions& options) {
  if (!options.modelPath.empty()) {
    fs::path folder = fs::absolute(options.modelPath).lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();  // "models/tiny/"
    return {folder.filename().string(), cli::resolveModelFolder(options)};
  }
  if (!options.model.empty()) return {options.model, cli::resolveModelFolder(options)};
  return {kBundledModel, bundledModelFolder()};
}

// Loads the model a request names, as --model would, without a progress bar: on disk already, or
// downloaded (and converted) now.
ModelPool::Loader modelLoader(const cli::ModelOptions& options, std::string startId, fs::path startFolder) {
  return [options, startId, startFolder](const std::string& id, std::stop_token stop) -> std::shared_ptr<Veltran> {
    if (id == startId) return cli::loadEngine(options, startFolder);
    fs::path folder = findOrDownloadModel(id, options.downloadBaseOrDefault(), options.modelRepo,
                                          options.tokenIfGiven(), options.endpoint, true, {}, stop);
    return cli::loadEngine(options, folder);
  };
}

std::optional<ApiKey> apiKey(const ServeOptions& options) {
  if (!options.apiKeyFile.empty()) return ApiKey::fromFile(options.apiKeyFile);
  const char* key = std::getenv("VELTRAN_API_KEY");
  if (key && *key) return ApiKey(key);
  return std::nullopt;
}

void printLine(const std::string& line) { std::fprintf(stderr, "veltran serve: %s\n", line.c_str()); }

bool isLoopback(const std::string& host) { return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0; }

std::string url(const std::string& host, uint16_t port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  return "http://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/v1";
}

// Blocks until SIGINT or SIGTERM.
void waitForStopSignal() {
  std::mutex mutex;
  std::condition_variable signalled;
  bool stop = false;
  cli::StopSignals signals([&] {
    std::lock_guard lock(mutex);
    stop = true;
    signalled.notify_all();
  });
  std::unique_lock lock(mutex);
  signalled.wait(lock, [&] { return stop; });
}

int serve(const ServeOptions& options) {
  std::signal(SIGPIPE, SIG_IGN);  // a client gone mid-answer is the server's to notice, not a reason to die
  std::optional<ApiKey> key;
  std::pair<std::string, fs::path> start;
  std::shared_ptr<Veltran> startEngine;
  if (cli::runReportingFailure("serve", [&] {
        key = apiKey(options);
        start = startModel(options.model);
        startEngine = cli::loadEngine(options.model, start.second);
      }) != cli::kExitSuccess)
    return cli::kExitFailure;

  Metrics metrics;
  TranscriptionQueue queue(options.workers, options.maxQueue);
  ModelPool models(start.first, startEngine, modelLoader(options.model, start.first, start.second), options.maxModels);
  startEngine.reset();
  AudioApi api(models, queue, metrics, options.decoding);

  HttpServerOptions http;
  http.host = options.host;
  http.port = options.port;
  http.apiKey = key;
  http.maxUploadBytes = options.maxUploadMegabytes * kBytesPerMegabyte;
  http.headerTimeout = std::chrono::seconds(options.headerTimeout);
  http.bodyTimeout = std::chrono::seconds(options.bodyTimeout);
  http.accessLog = printLine;
  std::unique_ptr<HttpServer> server;
  if (cli::runReportingFailure("serve", [&] { server = std::make_unique<HttpServer>(http, api.routes(), metrics); }) !=
      cli::kExitSuccess)
    return cli::kExitFailure;
  printLine("listening on " + url(options.host, server->port()) + " (model " + start.first +
            (key ? ", API key required)" : ")"));
  if (!key && !isLoopback(options.host))
    printLine("warning: no API key is set, so anyone who can reach " + options.host + " can use this server");

  waitForStopSignal();
  printLine("stopping");
  server->stopAccepting();
  api.stopTaking();
  if (!server->waitForRequests(kFinishingTime)) server->cancelRequests();
  queue.close();
  server->waitForRequests(kDeliveryTime);
  server.reset();
  return cli::kExitSuccess;
}

void addServerOptions(CLI::App& command, ServeOptions& options) {
  command.add_option("--host", options.host, "address to listen on (another than loopback opens the server to the network)")
      ->capture_default_str();
  command.add_option("--port", options.port, "port to listen on (0: any free port)")->capture_default_str();
  command.add_option("--api-key-file", options.apiKeyFile,
                     "file whose first line is the key every request must send as \"Authorization: Bearer KEY\" "
                     "(default: the VELTRAN_API_KEY variable; neither: no key)")
      ->check(CLI::ExistingFile);
  command.add_option("--max-upload-mb", options.maxUploadMegabytes, "largest upload, in MiB")
      ->capture_default_str()->check(CLI::PositiveNumber);
  command.add_option("--max-queue", options.maxQueue, "requests that may wait while every worker is busy; more get 429")
      ->capture_default_str();
  command.add_option("--workers", options.workers,
                     "transcriptions at once (1: each has every core; more: one core each)")
      ->capture_default_str()->check(CLI::PositiveNumber);
  command.add_option("--max-models", options.maxModels, "models kept loaded, least recently used leaving first")
      ->capture_default_str()->check(CLI::PositiveNumber);
  command.add_option("--header-timeout", options.headerTimeout, "seconds a client has to send a request's headers")
      ->capture_default_str()->check(CLI::PositiveNumber);
  command.add_option("--body-timeout", options.bodyTimeout, "seconds a client has to send a request's body")
      ->capture_default_str()->check(CLI::PositiveNumber);
}

}  // namespace

void addServeCommand(CLI::App& app, cli::CommandAction& selected) {
  auto options = std::make_shared<ServeOptions>();
  auto* command = app.add_subcommand(
      "serve", "answer the OpenAI audio API (/v1/audio/transcriptions, /v1/audio/translations) over HTTP");
  addServerOptions(*command, *options);
  cli::addModelChoiceOptions(*command, options->model, cli::ModelChoice::optional);
  cli::addPrecisionOption(*command, options->model.compute);
  cli::addDecodingFlagsExceptWorkers(*command, options->decoding);
  command->callback([&selected, options] { selected = [options] { return serve(*options); }; });
}

}  // namespace veltran::server
