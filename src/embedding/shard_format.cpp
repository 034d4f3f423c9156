/*
 * Maps a shard file and walks its JSON once, front to back, with simdjson's on-demand parser,
 * handing one reused record at a time to a visitor. load_shard sits on read_shard_records, which
 * sits on read_shard_version, so opening and parsing happen in one place. Inside ShardReader the
 * bool methods descend from shard to record to field and return false after storing a message in
 * error_, which read then moves out. The parser checks a value only when it is read, so ignored
 * values are visited too.
 */
#include "embedding/shard_format.h"

#include <simdjson.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "embedding/shard_file_io.h"

namespace quistal::vector_store {

namespace {

namespace ondemand = simdjson::ondemand;

// simdjson loads whole blocks and may read past the last byte of the text, so the mapping must
// offer at least the padding it asks for.
static_assert(MappedFile::kReadPadding >= simdjson::SIMDJSON_PADDING);

// The record keys in file order; a record written as an array holds its values in this order.
enum class RecordKey : unsigned { VectorStoreId, AssetId, ModelProfileId, ModelVersion, Modality, EmbeddingDim, Vector };
// RecordKey values index this array and number the bits of the seen mask, so reordering the keys
// means reordering the enum too.
constexpr const auto& kRecordKeys = kShardRecordKeys;
// Seven keys give (1 << 7) - 1 = 127, one set bit per key.
constexpr unsigned kAllRecordKeys = (1U << kRecordKeys.size()) - 1;
constexpr std::string_view kRecordsKey = kShardRecordsKey;

int record_key_index(std::string_view key) {
    for (std::size_t i = 0; i < kRecordKeys.size(); ++i) {
        if (kRecordKeys[i] == key) return static_cast<int>(i);
    }
    return -1;
}

// A decimal number whose nearest double lies exactly halfway between two floats may sit on
// either side of that halfway point; only the decimal text itself tells which float is nearest.
bool lies_halfway_between_floats(double value) {
    // Bits 52 to 62 hold the exponent with a bias of 1023; the smallest normal float is 2^-126,
    // hence the threshold 897. From there up a bit test is enough: 1 + 2^-24 has only fraction bit
    // 28 set, so it lies halfway between 1 and 1 + 2^-23.
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const auto exponent = (bits >> 52) & 0x7FFU;
    constexpr std::uint64_t kSmallestNormalFloatExponent = 1023 - 126;
    if (exponent >= kSmallestNormalFloatExponent) {
        // A double keeps 29 more fraction bits than a float; halfway means they read 1000...0.
        return (bits & 0x1FFF'FFFFU) == 0x1000'0000U;
    }
    // Below the normal range floats are evenly spaced and the fixed 29-bit mask no longer fits, so
    // the midpoint is computed from the two neighbours. 2^-150 lies between 0 and 2^-149, whose
    // average is 2^-150, so it counts as halfway.
    if (value == 0.0) return false;
    const auto nearer = static_cast<float>(value);
    if (static_cast<double>(nearer) == value) return false;
    const float other = std::nextafter(nearer, value > nearer ? std::numeric_limits<float>::infinity()
                                                              : -std::numeric_limits<float>::infinity());
    return (static_cast<double>(nearer) + static_cast<double>(other)) / 2 == value;
}

// Parses a shard's bytes straight into one record at a time and hands each finished record to
// the visitor, which may keep (move from) it or only look at it.
class ShardReader {
public:
    // Path and visitor are kept by reference and must outlive the reader. text_size only bounds
    // the reservation in read_vector.
    ShardReader(const std::filesystem::path& path, std::size_t text_size, const RecordVisitor& visit)
        : path_(path), text_size_(text_size), visit_(visit) {}

    std::expected<void, std::string> read(const MappedFile& file) {
        // Strings come out as views into the parser's own buffer, so the parser must live through
        // the whole walk and read_string copies the text it keeps.
        ondemand::parser parser;
        ondemand::document document;
        if (const auto error = parser.iterate(simdjson::padded_string_view(file.data(), file.size(),
                                                                           file.size() + MappedFile::kReadPadding))
                                   .get(document)) {
            return fail(error);
        }
        ondemand::json_type type{};
        if (const auto error = document.type().get(type)) return fail(error);
        if (type == ondemand::json_type::object) {
            ondemand::object object;
            if (const auto error = document.get_object().get(object)) return fail(error);
            if (!read_shard_object(object)) return std::unexpected(std::move(error_));
        } else if (type == ondemand::json_type::array) {
            ondemand::array array;
            if (const auto error = document.get_array().get(array)) return fail(error);
            if (!read_shard_array(array)) return std::unexpected(std::move(error_));
        } else {
            return fail("expected an object with a \"records\" array");
        }
        // Past the shard's closing bracket only the end may remain.
        const char* rest = nullptr;
        // With everything consumed the parser reports OUT_OF_BOUNDS, and whitespace at the end
        // does not count. A file holding {"records":[]}{} still has a location here and is
        // refused, even though its records array was already read.
        if (document.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) {
            return fail("trailing characters after the shard");
        }
        return {};
    }

private:
    // For read itself, which returns the message directly. The nested methods use the bool helpers
    // below and pass false upwards while error_ holds the message.
    std::unexpected<std::string> fail(std::string_view detail) {
        set_error(detail);
        return std::unexpected(std::move(error_));
    }
    std::unexpected<std::string> fail(simdjson::error_code error) { return fail(simdjson::error_message(error)); }

    void set_error(std::string_view detail) {
        error_ = "invalid vector shard " + path_.string() + ": ";
        error_.append(detail);
    }
    bool error(std::string_view detail) {
        set_error(detail);
        return false;
    }
    bool error(simdjson::error_code code) { return error(simdjson::error_message(code)); }
    // Puts the field's name into the general message, for example: invalid vector shard a/b.json:
    // "modality": expected a string.
    bool field_error(std::string_view key, std::string_view detail) {
        std::string text = "\"";
        text.append(key);
        text.append("\": ");
        text.append(detail);
        return error(text);
    }
    bool field_error(std::string_view key, simdjson::error_code code) {
        return field_error(key, simdjson::error_message(code));
    }

    // Records are delivered as soon as their array is met, so a bad value or second "records" key
    // later in the object fails the read after the visitor has run.
    bool read_shard_object(ondemand::object& object) {
        bool seen_records = false;
        for (auto member : object) {
            ondemand::field field;
            if (const auto code = std::move(member).get(field)) return error(code);
            std::string_view key;
            if (const auto code = field.unescaped_key().get(key)) return error(code);
            if (key == kRecordsKey) {
                if (seen_records) return error("duplicate key \"records\"");
                seen_records = true;
                if (!read_records(field.value())) return false;
            } else if (!skip_checked(field.value())) {
                return false;
            }
        }
        if (!seen_records) return error("missing key \"records\"");
        return true;
    }

    // The array form of a shard: exactly one element, the records array.
    bool read_shard_array(ondemand::array& array) {
        std::size_t count = 0;
        for (auto element : array) {
            ondemand::value value;
            if (const auto code = element.get(value)) return error(code);
            // Counting first refuses a second element unread: [[], 5] fails at the 5. An empty
            // shard array leaves count at 0 and fails after the loop.
            if (++count > 1) return error("a shard array must hold only the records array");
            if (!read_records(value)) return false;
        }
        if (count == 0) return error("a shard array must hold the records array");
        return true;
    }

    bool read_records(ondemand::value& value) {
        ondemand::array array;
        if (const auto code = value.get_array().get(array)) return field_error(kRecordsKey, code);
        for (auto element : array) {
            ondemand::value item;
            if (const auto code = element.get(item)) return error(code);
            // Every key is required, so each field of the reused record is assigned again; only the
            // dimension, which sizes the vector before it is read, must not carry over.
            record_.embeddingDim = 0;
            if (!read_record(item, record_)) return false;
            // The visitor may leave the record emptied by a move. That is fine for the next round,
            // which assigns the strings and clears the vector before filling it.
            visit_(record_);
        }
        return true;
    }

    bool read_record(ondemand::value& value, VectorRecord& record) {
        // The form is chosen for each record, so one records array may mix objects and arrays.
        ondemand::json_type type{};
        if (const auto code = value.type().get(type)) return error(code);
        if (type == ondemand::json_type::object) {
            ondemand::object object;
            if (const auto code = value.get_object().get(object)) return error(code);
            return read_record_object(object, record);
        }
        if (type == ondemand::json_type::array) {
            ondemand::array array;
            if (const auto code = value.get_array().get(array)) return error(code);
            return read_record_array(array, record);
        }
        return error("a record must be an object or an array");
    }

    bool read_record_object(ondemand::object& object, VectorRecord& record) {
        // One bit per known key met, numbered by its RecordKey value. If only embeddingDim (index
        // 5) is absent the mask ends at 127 - 32 = 95, and the final loop names that key. When
        // several are absent, the first in file order is reported.
        unsigned seen = 0;
        for (auto member : object) {
            ondemand::field field;
            if (const auto code = std::move(member).get(field)) return error(code);
            std::string_view key;
            // Keys are compared after unescaping, so one spelt with escapes matches its plain form
            // and also counts as its duplicate.
            if (const auto code = field.unescaped_key().get(key)) return error(code);
            const int index = record_key_index(key);
            if (index < 0) {
                if (!skip_checked(field.value())) return false;
                continue;
            }
            const unsigned bit = 1U << static_cast<unsigned>(index);
            if ((seen & bit) != 0) {
                return error("duplicate key \"" + std::string(key) + "\"");
            }
            seen |= bit;
            if (!read_record_value(static_cast<RecordKey>(index), field.value(), record)) return false;
        }
        if (seen != kAllRecordKeys) {
            for (std::size_t i = 0; i < kRecordKeys.size(); ++i) {
                if ((seen & (1U << i)) == 0) return error("missing key \"" + std::string(kRecordKeys[i]) + "\"");
            }
        }
        return true;
    }

    // Position stands in for the key here, so embeddingDim is read before vector and can size it.
    bool read_record_array(ondemand::array& array, VectorRecord& record) {
        std::size_t count = 0;
        for (auto element : array) {
            ondemand::value value;
            if (const auto code = element.get(value)) return error(code);
            // Tested before the cast, so read_record_value gets only indexes 0 to 6. An eighth
            // value fails here; a record of six fails the check after the loop.
            if (count == kRecordKeys.size()) return error("a record array must hold exactly 7 values");
            if (!read_record_value(static_cast<RecordKey>(count), value, record)) return false;
            ++count;
        }
        if (count != kRecordKeys.size()) return error("a record array must hold exactly 7 values");
        return true;
    }

    // The stated dimension is stored as read and not compared with the vector's length; scoring
    // makes that comparison and leaves such records out.
    bool read_record_value(RecordKey key, ondemand::value& value, VectorRecord& record) {
        const std::string_view name = kRecordKeys[static_cast<unsigned>(key)];
        switch (key) {
        case RecordKey::VectorStoreId: return read_string(name, value, record.vectorStoreId);
        case RecordKey::AssetId: return read_string(name, value, record.assetId);
        case RecordKey::ModelProfileId: return read_string(name, value, record.modelProfileId);
        case RecordKey::ModelVersion: return read_string(name, value, record.modelVersion);
        case RecordKey::Modality: return read_string(name, value, record.modality);
        case RecordKey::EmbeddingDim: {
            std::uint64_t dimension = 0;
            if (const auto code = value.get_uint64().get(dimension)) {
                return field_error(name, code == simdjson::INCORRECT_TYPE
                                             ? std::string_view("expected a non-negative integer")
                                             : std::string_view(simdjson::error_message(code)));
            }
            record.embeddingDim = dimension;
            return true;
        }
        case RecordKey::Vector: return read_vector(value, record);
        }
        return true;
    }

    bool read_string(std::string_view name, ondemand::value& value, std::string& out) {
        std::string_view text;
        if (const auto code = value.get_string().get(text)) {
            return field_error(name, code == simdjson::INCORRECT_TYPE ? std::string_view("expected a string")
                                                                      : std::string_view(simdjson::error_message(code)));
        }
        out.assign(text);
        return true;
    }

    bool read_vector(ondemand::value& value, VectorRecord& record) {
        const std::string_view name = kRecordKeys[static_cast<unsigned>(RecordKey::Vector)];
        ondemand::array array;
        if (const auto code = value.get_array().get(array)) {
            return field_error(name, code == simdjson::INCORRECT_TYPE ? std::string_view("expected an array of numbers")
                                                                      : std::string_view(simdjson::error_message(code)));
        }
        std::vector<float>& vector = record.vector;
        // clear drops the old elements but keeps the storage, so one allocation can serve many
        // records while the visitor only looks. A visitor that moves the vector away makes the
        // next record allocate again.
        vector.clear();
        // The dimension, when it came first as written, sizes the vector; each element takes at
        // least two bytes of text, which bounds a dimension that lies.
        if (record.embeddingDim > 0 && record.embeddingDim <= text_size_ / 2) {
            vector.reserve(static_cast<std::size_t>(record.embeddingDim));
        }
        for (auto element : array) {
            ondemand::value item;
            if (const auto code = element.get(item)) return field_error(name, code);
            double number = 0;
            if (const auto code = item.get_double().get(number)) {
                return field_error(name, code == simdjson::INCORRECT_TYPE
                                             ? std::string_view("expected an array of numbers")
                                             : std::string_view(simdjson::error_message(code)));
            }
            vector.push_back(narrow_to_float(number, item));
        }
        return true;
    }

    // The float nearest to the JSON number; numbers beyond the float range give the largest
    // float of their sign, so that every record read back can be written again as JSON.
    static float narrow_to_float(double number, ondemand::value& item) {
        constexpr double kLargest = std::numeric_limits<float>::max();
        // The range test must precede the cast, because converting a double outside the float
        // range is undefined behaviour. 1e39 gives about 3.4028235e38, and -1e39 the same with a
        // minus sign.
        if (number > kLargest) return std::numeric_limits<float>::max();
        if (number < -kLargest) return std::numeric_limits<float>::lowest();
        const auto narrowed = static_cast<float>(number);
        // Rounding twice, from text to double to float, can go wrong at a tie, so only ties are
        // parsed again from the text. 1.00000005960464477539062500001 becomes the double 1 +
        // 2^-24, which the cast rounds to the even neighbour 1, while the text is nearer to 1 +
        // 2^-23.
        if (!lies_halfway_between_floats(number)) return narrowed;
        const std::string_view token = item.raw_json_token();
        float exact = 0;
        const auto [end, code] = std::from_chars(token.data(), token.data() + token.size(), exact);
        return code == std::errc() ? exact : narrowed;
    }

    // Skips a value of an unknown key, checking that it is well-formed JSON all the way down.
    bool skip_checked(ondemand::value value) {
        // The type is judged by the first character alone, so each branch then reads the value in
        // full: numbers are parsed, strings unescaped, and containers walked by calling this
        // method on what they hold.
        ondemand::json_type type{};
        if (const auto code = value.type().get(type)) return error(code);
        switch (type) {
        case ondemand::json_type::object: {
            ondemand::object object;
            if (const auto code = value.get_object().get(object)) return error(code);
            for (auto member : object) {
                ondemand::field field;
                if (const auto code = std::move(member).get(field)) return error(code);
                std::string_view key;
                if (const auto code = field.unescaped_key().get(key)) return error(code);
                if (!skip_checked(field.value())) return false;
            }
            return true;
        }
        case ondemand::json_type::array: {
            ondemand::array array;
            if (const auto code = value.get_array().get(array)) return error(code);
            for (auto element : array) {
                ondemand::value item;
                if (const auto code = element.get(item)) return error(code);
                if (!skip_checked(item)) return false;
            }
            return true;
        }
        case ondemand::json_type::number: {
            ondemand::number number;
            if (const auto code = value.get_number().get(number)) return error(code);
            return true;
        }
        case ondemand::json_type::string: {
            std::string_view text;
            if (const auto code = value.get_string().get(text)) return error(code);
            return true;
        }
        case ondemand::json_type::boolean: {
            bool flag = false;
            if (const auto code = value.get_bool().get(flag)) return error(code);
            return true;
        }
        case ondemand::json_type::null: {
            bool is_null = false;
            if (const auto code = value.is_null().get(is_null)) return error(code);
            // is_null can answer false without an error code. The type was decided on the leading
            // n, so false here means a misspelt null.
            if (!is_null) return error(simdjson::N_ATOM_ERROR);
            return true;
        }
        }
        return error(simdjson::TAPE_ERROR);
    }

    const std::filesystem::path& path_;
    std::size_t text_size_;
    const RecordVisitor& visit_;
    // Shared by the whole walk so that its strings and vector can reuse their storage from one
    // record to the next.
    VectorRecord record_;
    std::string error_;
};

}  // namespace

std::expected<std::optional<FileIdentity>, std::string> read_shard_version(const std::filesystem::path& path,
                                                                          const RecordVisitor& visit) {
    // Absence is settled first because it is a success with no identity and no visitor call,
    // whereas failing to open an existing file is an error.
    if (!has_status(path)) return std::nullopt;
    auto file = MappedFile::open(path);
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto read = ShardReader(path, file->size(), visit).read(*file); !read) return std::unexpected(read.error());
    // Taken from the file just parsed, not by looking the path up again, so a rename over the path
    // meanwhile cannot pair old records with a newer identity.
    return file->identity();
}

std::expected<void, std::string> read_shard_records(const std::filesystem::path& path, const RecordVisitor& visit) {
    auto read = read_shard_version(path, visit);
    if (!read) return std::unexpected(std::move(read.error()));
    return {};
}

std::expected<VectorShard, std::string> load_shard(const std::filesystem::path& path) {
    VectorShard shard;
    // Moving takes over the vector's storage instead of copying it. If the read fails later, the
    // records gathered so far are dropped and only the message is returned.
    auto read = read_shard_records(path, [&shard](VectorRecord& record) {
        shard.records.push_back(std::move(record));
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return shard;
}

}  // namespace quistal::vector_store
