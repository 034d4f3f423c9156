// A writer of vector shards as a process of its own, for the tests of writers in several
// processes. It waits for one line on standard input (so that the test can start every writer at
// the same moment), then upserts BATCHES batches of RECORDS records, named NAME-0, NAME-1, ...,
// into one shard of ROOT; after each batch it also upserts a record of its own and takes it out
// again, by asset id and by record in turn, so that every write path meets the writers of the
// other processes.
//
//   vector_writer_process ROOT NAME BATCHES RECORDS
//
// Prints "done" and exits 0, or prints the first error on standard error and exits 1; 2 for a
// malformed command line.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "embedding/vector_store.h"
#include "vector_writer_records.h"

int main(int argc, char** argv) {
    using namespace quistal::vector_store;
    if (argc != 5) {
        std::fputs("usage: vector_writer_process ROOT NAME BATCHES RECORDS\n", stderr);
        return 2;
    }
    const std::string name = argv[2];
    const int batches = std::stoi(argv[3]);
    const int per_batch = std::stoi(argv[4]);
    const LocalVectorStore store{std::filesystem::path(argv[1])};

    std::string go;
    std::getline(std::cin, go);
    for (int batch = 0; batch < batches; ++batch) {
        std::vector<VectorRecord> records;
        for (int i = 0; i < per_batch; ++i) {
            const int index = batch * per_batch + i;
            records.push_back(testing::writer_record(name + "-" + std::to_string(index), index));
        }
        const VectorRecord doomed = testing::writer_record(name + "-doomed-" + std::to_string(batch), batch);
        records.push_back(doomed);
        if (auto upserted = store.upsert_records(records); !upserted) {
            std::fprintf(stderr, "upsert: %s\n", upserted.error().c_str());
            return 1;
        }
        auto removed = batch % 2 == 0 ? store.remove_asset_ids({doomed.assetId}) : store.remove_records({doomed});
        if (!removed) {
            std::fprintf(stderr, "removal: %s\n", removed.error().c_str());
            return 1;
        }
    }
    std::puts("done");
    return 0;
}
