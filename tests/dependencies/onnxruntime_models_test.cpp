// Proves the inference chain end to end: the generated encoders load in ONNX Runtime through
// its C++ API and produce, for fixed inputs, the values that numpy computed for them.
#include <onnxruntime_cxx_api.h>
#include <simdjson.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The build supplies the directory as a macro, so the tests do not depend on the working
// directory.
const std::filesystem::path kModels = QUISTAL_TEST_MODELS_DIR;

struct Expected {
  std::vector<float> image_embedding;
  int64_t height = 0;
  int64_t width = 0;
  std::vector<int64_t> input_ids;
  std::vector<float> text_embedding;
};

// Copies the numbers into vectors, because the on-demand values are views that end with the parser
// and the padded text. Embeddings are read as double and narrowed to float, the encoders' output
// type. A missing file or field throws, so the fixture fails to build and no test compares against
// empty data.
Expected read_expected() {
  simdjson::ondemand::parser parser;
  auto json = simdjson::padded_string::load((kModels / "expected.json").string());
  simdjson::ondemand::document doc = parser.iterate(json);
  Expected expected;
  auto image = doc["image"];
  expected.height = int64_t(image["height"]);
  expected.width = int64_t(image["width"]);
  for (double value : image["embedding"].get_array()) expected.image_embedding.push_back(float(value));
  auto text = doc["text"];
  for (int64_t id : text["input_ids"].get_array()) expected.input_ids.push_back(id);
  for (double value : text["embedding"].get_array()) expected.text_embedding.push_back(float(value));
  return expected;
}

// Asks the model for its input's name but requires the output to be called "embedding". An input
// that the model refuses leaves here as an Ort::Exception, which the wrong-rank test relies on.
std::vector<float> run_single_input(Ort::Session& session, Ort::Value input) {
  Ort::AllocatorWithDefaultOptions allocator;
  // Owns the name's memory and must live until Run returns, since input_names holds only a pointer
  // into it.
  auto input_name = session.GetInputNameAllocated(0, allocator);
  const char* input_names[] = {input_name.get()};
  const char* output_names[] = {"embedding"};
  auto outputs = session.Run(Ort::RunOptions{nullptr}, input_names, &input, 1, output_names, 1);
  auto info = outputs[0].GetTensorTypeAndShapeInfo();
  // An EXPECT, because the ASSERT macros need a function that returns void.
  EXPECT_EQ(info.GetElementType(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  const float* data = outputs[0].GetTensorData<float>();
  // The values are copied out before outputs releases the tensor they belong to.
  return {data, data + info.GetElementCount()};
}

void expect_close(const std::vector<float>& actual, const std::vector<float>& expected) {
  // Stops this helper on unequal sizes, so that the loop cannot read past the shorter vector.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-5f) << "at " << i;
}

class OnnxRuntimeModels : public ::testing::Test {
 protected:
  // A session needs its environment alive. As a member, env outlives the sessions, which are
  // locals of the test bodies.
  Ort::Env env{ORT_LOGGING_LEVEL_WARNING, "quistal-test"};
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  Expected expected = read_expected();
};

TEST_F(OnnxRuntimeModels, ImageEncoderMatchesReferenceValues) {
  Ort::Session session(env, (kModels / "image_encoder.onnx").c_str(), Ort::SessionOptions{});
  const size_t count = size_t(3 * expected.height * expected.width);
  std::vector<float> pixels(count);
  // A ramp that starts at 0 and rises by 1/count. The reference embedding belongs to this very
  // input, so the formula and expected.json have to change together.
  for (size_t i = 0; i < count; ++i) pixels[i] = float(i) / float(count);
  const std::array<int64_t, 4> shape{1, 3, expected.height, expected.width};
  // The tensor borrows the pixels without copying them, so the vector must stay alive and
  // unresized until the run is over.
  auto input = Ort::Value::CreateTensor<float>(memory, pixels.data(), pixels.size(), shape.data(), shape.size());
  expect_close(run_single_input(session, std::move(input)), expected.image_embedding);
}

TEST_F(OnnxRuntimeModels, TextEncoderMatchesReferenceValues) {
  Ort::Session session(env, (kModels / "text_encoder.onnx").c_str(), Ort::SessionOptions{});
  std::vector<int64_t> ids = expected.input_ids;
  const std::array<int64_t, 2> shape{1, int64_t(ids.size())};
  auto input = Ort::Value::CreateTensor<int64_t>(memory, ids.data(), ids.size(), shape.data(), shape.size());
  expect_close(run_single_input(session, std::move(input)), expected.text_embedding);
}

TEST_F(OnnxRuntimeModels, WrongInputRankIsReportedAsException) {
  Ort::Session session(env, (kModels / "image_encoder.onnx").c_str(), Ort::SessionOptions{});
  std::vector<float> pixels(12, 0.5f);
  // The shape 1 x 12 matches the 12 values, so creating the tensor succeeds and the exception
  // comes from the run, where the rank is 2 instead of 4.
  const std::array<int64_t, 2> shape{1, 12};
  auto input = Ort::Value::CreateTensor<float>(memory, pixels.data(), pixels.size(), shape.data(), shape.size());
  EXPECT_THROW(run_single_input(session, std::move(input)), Ort::Exception);
}

}  // namespace
