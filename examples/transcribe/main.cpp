// Prints the transcript of an audio file made with a local model folder.
// Usage: transcribe MODEL_FOLDER AUDIO_FILE
#include <exception>
#include <iostream>

#include "engine/Veltran.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: transcribe MODEL_FOLDER AUDIO_FILE\n";
    return 2;
  }
  veltran::VeltranConfig config;
  config.modelFolder = argv[1];  // construction loads the models from it
  config.verbose = false;
  try {
    veltran::Veltran engine(config);
    auto result = engine.transcribeFirst(argv[2]);
    std::cout << (result ? result->text.get() : "") << "\n";
  } catch (const std::exception& error) {
    std::cerr << "transcribe: " << error.what() << "\n";
    return 1;
  }
}
