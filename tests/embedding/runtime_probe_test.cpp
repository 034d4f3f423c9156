// The readiness probe and runner construction over real model folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "domain/model_catalog.h"
#include "embedding/model_runner.h"
#include "embedding/ort_embedding_runner.h"
#include "model_test_support.h"

namespace quistal::model_runner {
namespace {

using embedding_testing::kTestModels;
using embedding_testing::lay_out_model_folder;
using embedding_testing::local_profile;
using embedding_testing::ModelFolder;
using embedding_testing::TempDir;
using embedding_testing::write_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// The order matters, because the tests compare this list with == against requiredFiles and
// missingFiles: the probe must name the manifest first and the other four in this sequence.
const std::vector<std::string> kAllFiles{"model_manifest.json", "image_encoder.onnx", "preprocessor_config.json",
                                         "text_encoder.onnx", "tokenizer.json"};

// Baseline for most tests: both encoders point at real test models and the other members keep the
// defaults of ModelFolder. A test changes or resets one member before lay_out_model_folder writes
// the folder, so a failure can be traced to that one member.
ModelFolder working_folder() {
    ModelFolder files;
    files.image_encoder = kTestModels / "image_encoder.onnx";
    files.text_encoder = kTestModels / "text_encoder.onnx";
    return files;
}

// Every test gets an empty temporary models root and one profile "p" with both modalities and
// dimension 8. The fixture lays out no files itself, so a test that skips lay_out_model_folder
// probes an empty root.
class RuntimeProbe : public ::testing::Test {
protected:
    TempDir models;
    // Must stay below models: members are initialised in declaration order, and this one reads the
    // path of the folder.
    std::string models_dir = models.path().string();
    std::vector<models::ModelProfile> profiles{local_profile("p", {"text", "image"}, 8)};
};

// The structs are compared whole, so the fields left unset here, such as embeddingDim and the file
// lists, must also keep their defaults in the answer.
TEST_F(RuntimeProbe, AnUnknownProfileIsNotConfigured) {
    const models::ModelRuntimeStatus status = probe_runtime(profiles, "nope", "cuda", models_dir);
    models::ModelRuntimeStatus expected;
    expected.selectedProfileId = "nope";
    expected.modelName = "unknown";
    expected.runtimeProviderId = "cuda";
    // Without a profile there is no subfolder to name, so the status carries the models root
    // itself; for a known profile it is the root plus the profile id.
    expected.modelAssetsDir = models_dir;
    expected.available = false;
    expected.status = "not_configured";
    expected.reason = "No model profile is configured.";
    EXPECT_EQ(status, expected);
}

// The counterpart with everything in place. missingFiles is left at its default in the expected
// status, so the comparison also requires that no file is reported.
TEST_F(RuntimeProbe, AllFilesWithTheCpuProviderAreReady) {
    lay_out_model_folder(models.path(), "p", working_folder());
    const models::ModelRuntimeStatus status = probe_runtime(profiles, "p", "cpu", models_dir);
    models::ModelRuntimeStatus expected;
    expected.selectedProfileId = "p";
    expected.modelName = "test/p";
    expected.runtimeProviderId = "cpu";
    expected.modelAssetsDir = (models.path() / "p").string();
    expected.available = true;
    expected.status = "ready";
    expected.reason = "ONNX Runtime CPU runner is available.";
    expected.embeddingDim = 8;
    expected.requiredFiles = kAllFiles;
    EXPECT_EQ(status, expected);
}

// The folder is complete on purpose: the file check comes first, and an incomplete folder would
// end there with model_files_missing.
TEST_F(RuntimeProbe, AnotherProviderIsUnavailable) {
    lay_out_model_folder(models.path(), "p", working_folder());
    const models::ModelRuntimeStatus status = probe_runtime(profiles, "p", "coreml", models_dir);
    EXPECT_FALSE(status.available);
    EXPECT_EQ(status.status, "provider_unavailable");
    EXPECT_EQ(status.reason, "Only the CPU ONNX Runtime provider is wired in this build.");
    // The status repeats the provider that was asked for, not the one that would have worked.
    EXPECT_EQ(status.runtimeProviderId, "coreml");
    EXPECT_EQ(status.requiredFiles, kAllFiles);
    EXPECT_THAT(status.missingFiles, IsEmpty());
    // The provider id is compared exactly.
    EXPECT_EQ(probe_runtime(profiles, "p", "CPU", models_dir).status, "provider_unavailable");
}

// Two things are wrong for the last two providers, the absent tokenizer and the provider itself,
// and the files win. With "cpu" the answer is the same, so the provider has no influence while a
// file is absent.
TEST_F(RuntimeProbe, MissingFilesAreReportedBeforeTheProvider) {
    ModelFolder files = working_folder();
    // An empty optional makes lay_out_model_folder leave the file out, which is different from
    // writing an empty one.
    files.tokenizer.reset();
    lay_out_model_folder(models.path(), "p", files);
    for (const char* provider : {"cpu", "coreml", "no_such_provider"}) {
        const models::ModelRuntimeStatus status = probe_runtime(profiles, "p", provider, models_dir);
        EXPECT_FALSE(status.available);
        EXPECT_EQ(status.status, "model_files_missing") << provider;
        EXPECT_EQ(status.reason, "Model files are not installed for this profile.");
        EXPECT_THAT(status.missingFiles, ElementsAre("tokenizer.json"));
    }
}

// The second "p" differs in name and dimension, so either field would show a lookup that took the
// last match: the answer must be 8, not 3.
TEST_F(RuntimeProbe, TheFirstProfileWithTheIdCounts) {
    profiles.push_back(local_profile("p", {"text"}, 3));
    profiles.back().modelName = "second";
    lay_out_model_folder(models.path(), "p", working_folder());
    const models::ModelRuntimeStatus status = probe_runtime(profiles, "p", "cpu", models_dir);
    EXPECT_EQ(status.modelName, "test/p");
    EXPECT_EQ(status.embeddingDim, 8U);
}

// Uses the real catalogue instead of the fixture's profile. Name and dimension come from the
// profile, so they are filled in even though nothing is installed, and all five files are listed
// as missing in the required order.
TEST_F(RuntimeProbe, TheCatalogueDefaultWithoutModelsIsMissingItsFiles) {
    const models::ModelRuntimeStatus status =
        probe_runtime(model_catalog::model_profiles(), "siglip2_base", "cpu", models_dir);
    EXPECT_EQ(status.status, "model_files_missing");
    EXPECT_EQ(status.modelName, "google/siglip2-base-patch16-224");
    EXPECT_EQ(status.embeddingDim, 768U);
    EXPECT_EQ(status.missingFiles, kAllFiles);
}

// Profile id and required files get values that differ from the defaults, so that a version which
// built a new status instead of carrying the old one over would fail the comparison.
TEST(UnavailableStatus, ReplacesCodeAndReasonAndKeepsTheRest) {
    models::ModelRuntimeStatus status;
    status.selectedProfileId = "p";
    status.available = true;
    status.status = "ready";
    status.reason = "fine";
    status.requiredFiles = {"a"};
    const models::ModelRuntimeStatus changed = unavailable_status(status, "runtime_load_failed", "broken");
    models::ModelRuntimeStatus expected = status;
    expected.available = false;
    expected.status = "runtime_load_failed";
    expected.reason = "broken";
    EXPECT_EQ(changed, expected);
}

// ---- Construction ----

class BuildRunner : public RuntimeProbe {
protected:
    // Builds and checks that the status and the runner agree on the failure.
    std::string build_failure(const std::string& profile_id = "p") {
        // The provider is fixed to "cpu", so a failure found here comes from the profile or from
        // its files, not from the provider check.
        BuiltRunner built = build_runner(profiles, profile_id, "cpu", models_dir);
        EXPECT_FALSE(built.status.available);
        // The pointer form of dynamic_cast yields null for any other runner type, which turns the
        // type check into a plain comparison.
        EXPECT_NE(dynamic_cast<const UnavailableOnnxRunner*>(built.runner.get()), nullptr);
        // The path does not exist, and the error must still be the status reason. A runner that
        // tried to open the image would answer with a different text.
        const auto image = built.runner->encode_image("/no/such/image.png");
        const auto text = built.runner->encode_text("query");
        EXPECT_FALSE(image.has_value());
        EXPECT_FALSE(text.has_value());
        // Reading error() from a result that holds a value is undefined, so the check is guarded.
        // ASSERT_FALSE cannot do this job here, because GoogleTest's fatal assertions need a
        // function that returns void.
        if (!image.has_value()) {
            EXPECT_EQ(image.error(), built.status.reason);
        }
        if (!text.has_value()) {
            EXPECT_EQ(text.error(), built.status.reason);
        }
        return built.status.reason;
    }
};

// The values in the two config files are chosen to show up: 77 differs from the 64 seen with the
// default manifest, and width 32 and height 16 differ from each other, so swapped sides would be
// noticed.
TEST_F(BuildRunner, LoadsEverythingTheProfileNeeds) {
    ModelFolder files = working_folder();
    files.model_manifest = R"({"text_encoder": {"max_length": 77}})";
    files.preprocessor_config = R"({"size": {"width": 32, "height": 16}, "image_mean": [0.1, 0.2, 0.3]})";
    lay_out_model_folder(models.path(), "p", files);

    BuiltRunner built = build_runner(profiles, "p", "cpu", models_dir);
    // A successful build hands on the probe's status without changing a field.
    EXPECT_EQ(built.status, probe_runtime(profiles, "p", "cpu", models_dir));
    const auto* runner = dynamic_cast<const OrtEmbeddingRunner*>(built.runner.get());
    // Fatal, because the following lines read through this pointer.
    ASSERT_NE(runner, nullptr);
    const OrtRunnerParts& parts = runner->parts();
    EXPECT_EQ(parts.model_profile_id, "p");
    EXPECT_EQ(parts.model_version, "v-p");
    EXPECT_EQ(parts.runtime_provider, "cpu");
    EXPECT_NE(parts.image_session, nullptr);
    EXPECT_EQ(parts.image_input_name, "pixel_values");
    EXPECT_NE(parts.text_session, nullptr);
    EXPECT_EQ(parts.text_input_name, "input_ids");
    ASSERT_TRUE(parts.tokenizer.has_value());
    EXPECT_EQ(parts.expected_dim, 8U);
    EXPECT_EQ(parts.max_length, 77U);
    EXPECT_EQ(parts.preprocessing.image_width, 32U);
    EXPECT_EQ(parts.preprocessing.image_height, 16U);
    EXPECT_EQ(parts.preprocessing.image_mean, (std::array<float, 3>{0.1F, 0.2F, 0.3F}));

    // The tokenizer was set up for the manifest's length: fixed padding with "<pad>" (id 3).
    ASSERT_TRUE(parts.tokenizer->padding().has_value());
    // Padding and truncation carry the same number, so every encoded text comes out with exactly
    // 77 ids: shorter ones are filled up and longer ones are cut.
    EXPECT_EQ(parts.tokenizer->padding()->fixed_length, 77U);
    EXPECT_EQ(parts.tokenizer->padding()->pad_id, 3U);
    ASSERT_TRUE(parts.tokenizer->truncation().has_value());
    EXPECT_EQ(parts.tokenizer->truncation()->max_length, 77U);
}

// Shows what a profile without the "image" modality skips. The image encoder is absent and the
// preprocessor config is not JSON, and either would stop a build that needed it.
TEST_F(BuildRunner, ATextOnlyProfileLoadsNoImageEncoderAndUsesDefaultPreprocessing) {
    profiles = {local_profile("p", {"text"}, 8)};
    ModelFolder files = working_folder();
    files.image_encoder.reset();
    files.preprocessor_config = "this would not parse";
    lay_out_model_folder(models.path(), "p", files);

    BuiltRunner built = build_runner(profiles, "p", "cpu", models_dir);
    ASSERT_TRUE(built.status.available) << built.status.reason;
    // The reference form of dynamic_cast throws std::bad_cast for another runner type, so the test
    // fails there instead of reading through a null pointer.
    const auto& parts = dynamic_cast<const OrtEmbeddingRunner&>(*built.runner).parts();
    EXPECT_EQ(parts.image_session, nullptr);
    EXPECT_FALSE(parts.image_input_name.has_value());
    EXPECT_EQ(parts.preprocessing, PreprocessingSettings{});
    EXPECT_EQ(parts.max_length, 64U);
}

// Nothing is laid out, so the build stops at the probe. Its status comes back unchanged, with its
// own code and reason and not runtime_load_failed, and build_failure checks that the runner
// repeats that reason.
TEST_F(BuildRunner, AProbeThatIsNotReadyIsAnsweredAsItIs) {
    const BuiltRunner built = build_runner(profiles, "p", "cpu", models_dir);
    EXPECT_EQ(built.status, probe_runtime(profiles, "p", "cpu", models_dir));
    EXPECT_EQ(build_failure(), "Model files are not installed for this profile.");
    EXPECT_EQ(build_failure("unknown"), "No model profile is configured.");
}

// The manifest is valid JSON, but a string where an object is needed. The file exists, so the
// probe is content and the failure first appears while loading.
TEST_F(BuildRunner, AManifestOfAnotherTypeFailsWithTheParseError) {
    ModelFolder files = working_folder();
    files.model_manifest = R"("just a string")";
    lay_out_model_folder(models.path(), "p", files);

    EXPECT_EQ(build_failure(),
              "failed to parse model manifest: invalid type: string \"just a string\", expected struct ModelManifest");
    // Built a second time because build_failure returns only the reason, and the remaining status
    // fields are checked here.
    const BuiltRunner built = build_runner(profiles, "p", "cpu", models_dir);
    EXPECT_EQ(built.status.status, "runtime_load_failed");
    // Everything but the code, the reason and the flag is the probe's.
    EXPECT_EQ(built.status.modelAssetsDir, (models.path() / "p").string());
    EXPECT_EQ(built.status.embeddingDim, 8U);
    EXPECT_EQ(built.status.requiredFiles, kAllFiles);
    EXPECT_THAT(built.status.missingFiles, IsEmpty());
}

// No file is created for this profile, yet the probe calls it ready. The build still starts by
// reading the manifest and fails there, which is why ready from the probe does not promise a
// working runner.
TEST_F(BuildRunner, ACloudProfileIsReadyButHasNoManifestToRead) {
    profiles = {local_profile("remote", {"text"}, std::nullopt, "cloud_api")};
    EXPECT_TRUE(probe_runtime(profiles, "remote", "cpu", models_dir).available);
    EXPECT_EQ(build_failure("remote"), "failed to read model manifest: No such file or directory (os error 2)");
}

// One way to spoil a working folder. break_it receives a fresh ModelFolder and changes one member
// of it, and expected_start is the beginning of the reason that must result.
struct BrokenFile {
    std::string description;
    std::function<void(ModelFolder&)> break_it;
    // A text ending in ": " also tells the loop that some detail from the underlying error has to
    // follow.
    std::string expected_start;
};

TEST_F(BuildRunner, EachLoadStepFailsWithItsOwnText) {
    // The encoder errors quote the full path of the model file, so these expected texts depend on
    // the temporary folder and are put together at run time.
    const std::string dir = (models.path() / "p").string();
    // Each broken file is present, so the probe passes and the loading step must notice. The byte
    // FF never occurs in UTF-8, and C3 opens a two-byte sequence that the closing quote then
    // breaks off. A repeated key is refused even when both values are null, and 77.0 is refused as
    // a length although it is a whole number. The encoder cases point at an existing JSON file, so
    // they fail on content and not on absence.
    const std::vector<BrokenFile> cases = {
        {"manifest not UTF-8", [](ModelFolder& f) { f.model_manifest = "{\"a\": \"\xFF\"}"; },
         "failed to read model manifest: stream did not contain valid UTF-8"},
        {"manifest duplicate key",
         [](ModelFolder& f) { f.model_manifest = R"({"text_encoder": null, "text_encoder": null})"; },
         "failed to parse model manifest: duplicate field `text_encoder`"},
        {"manifest fractional length",
         [](ModelFolder& f) { f.model_manifest = R"({"text_encoder": {"max_length": 77.0}})"; },
         "failed to parse model manifest: invalid type: floating point"},
        {"preprocessing not UTF-8", [](ModelFolder& f) { f.preprocessor_config = "{\"\xC3\"}"; },
         "failed to read preprocessor config: stream did not contain valid UTF-8"},
        {"preprocessing not JSON", [](ModelFolder& f) { f.preprocessor_config = "{size: 3}"; },
         "failed to parse preprocessor config: "},
        {"image encoder not a model", [](ModelFolder& f) { f.image_encoder = kTestModels / "expected.json"; },
         "failed to load ONNX model " + dir + "/image_encoder.onnx: "},
        {"text encoder not a model", [](ModelFolder& f) { f.text_encoder = kTestModels / "expected.json"; },
         "failed to load ONNX model " + dir + "/text_encoder.onnx: "},
        {"tokenizer not a tokenizer", [](ModelFolder& f) { f.tokenizer = R"({"model": {"type": "Nonsense"}})"; },
         "failed to load tokenizer: "},
    };
    for (const BrokenFile& c : cases) {
        // Starts each case from nothing, so no file of the previous case can stay behind. In the
        // first round the folder does not exist, which remove_all accepts without an error.
        fs::remove_all(models.path() / "p");
        ModelFolder files = working_folder();
        c.break_it(files);
        lay_out_model_folder(models.path(), "p", files);
        const std::string reason = build_failure();
        EXPECT_THAT(reason, StartsWith(c.expected_start)) << c.description;
        // The wording after the separator is not fixed here, only that there is some: a reason
        // equal to the bare prefix would have lost the cause.
        if (c.expected_start.ends_with(": ")) {
            EXPECT_GT(reason.size(), c.expected_start.size()) << c.description << ": the underlying text is missing";
        }
    }
}

// This runtime kind asks for two manifests and no encoders, even though the profile lists text and
// image modalities. The build therefore succeeds, and the lack of encoders first shows when
// something is encoded.
TEST_F(BuildRunner, ASpikeProfileBuildsWithoutEncoders) {
    profiles = {local_profile("spike", {"text", "image", "image_text"}, std::nullopt, "local_onnx_or_local_torch_spike")};
    write_text(models / "spike" / "model_manifest.json", "{}");
    // The content is deliberately unreadable as JSON. The build succeeds all the same, so for this
    // file presence is enough.
    write_text(models / "spike" / "runner_manifest.json", "not even JSON");

    const BuiltRunner built = build_runner(profiles, "spike", "cpu", models_dir);
    ASSERT_TRUE(built.status.available) << built.status.reason;
    EXPECT_EQ(built.status.status, "ready");
    EXPECT_THAT(built.status.requiredFiles, ElementsAre("model_manifest.json", "runner_manifest.json"));
    // Neither operation looks at its argument: the image is never opened.
    const auto image = built.runner->encode_image("/no/such/file.png");
    // Fatal, because error() may be read only when there is no value.
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error(), "image encoder is not available for this profile");
    const auto text = built.runner->encode_text("a photo");
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), "text encoder is not available for this profile");
}

// The argument false gives a tokenizer without a pad token. The lookup that finds id 3 elsewhere
// then has nothing to find, so the id falls back to 0 while the token text stays "<pad>".
TEST_F(BuildRunner, ATokenizerWithoutPadTokenPadsWithZero) {
    profiles = {local_profile("p", {"text"}, 8)};
    ModelFolder files = working_folder();
    files.tokenizer = embedding_testing::wordpiece_tokenizer_json(false);
    lay_out_model_folder(models.path(), "p", files);
    const BuiltRunner built = build_runner(profiles, "p", "cpu", models_dir);
    ASSERT_TRUE(built.status.available) << built.status.reason;
    // This reference points into the runner owned by built, so built has to stay alive while it is
    // used.
    const auto& tokenizer = *dynamic_cast<const OrtEmbeddingRunner&>(*built.runner).parts().tokenizer;
    ASSERT_TRUE(tokenizer.padding().has_value());
    EXPECT_EQ(tokenizer.padding()->pad_id, 0U);
    EXPECT_EQ(tokenizer.padding()->pad_token, "<pad>");
}

// The tokenizer file brings settings that contradict the runner's in nearly every field: cut to 3
// from the left, pad on the left with id 9. None of them may show in the encoded ids.
TEST_F(BuildRunner, TheTokenizerFilesOwnTruncationAndPaddingAreReplaced) {
    profiles = {local_profile("p", {"text"}, 8)};
    std::string tokenizer = embedding_testing::wordpiece_tokenizer_json(true);
    const std::string declared =
        R"("truncation":{"direction":"Left","max_length":3,"strategy":"OnlySecond","stride":1},)"
        R"("padding":{"strategy":"BatchLongest","direction":"Left","pad_to_multiple_of":8,"pad_id":9,)"
        R"("pad_type_id":1,"pad_token":"[UNK]"},)";
    // Must match the text of the generated tokenizer exactly. If it no longer occurs there, find
    // returns npos and replace throws std::out_of_range, so the test fails instead of passing with
    // unchanged settings.
    const std::string plain = R"("truncation":null,"padding":null,)";
    tokenizer.replace(tokenizer.find(plain), plain.size(), declared);
    ModelFolder files = working_folder();
    files.tokenizer = tokenizer;
    lay_out_model_folder(models.path(), "p", files);

    const BuiltRunner built = build_runner(profiles, "p", "cpu", models_dir);
    ASSERT_TRUE(built.status.available) << built.status.reason;
    const auto& parts = dynamic_cast<const OrtEmbeddingRunner&>(*built.runner).parts();
    const auto ids = parts.tokenizer->encode("a photo of the cat");
    ASSERT_TRUE(ids.has_value()) << ids.error();
    // Five words give the ids 4 to 8, framed by 1 and 2, which makes 7. Filling up to 64 adds 57
    // times the pad id 3 on the right. Had the file's settings survived, the text would be cut to
    // 3 or the 9s would stand in front.
    std::vector<std::uint32_t> expected{1, 4, 5, 6, 7, 8, 2};
    expected.resize(64, 3);
    EXPECT_EQ(*ids, expected);
}

}  // namespace
}  // namespace quistal::model_runner
