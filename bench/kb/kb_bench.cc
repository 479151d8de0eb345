// Retrieval over synthetic indexes of 10,000 and 100,000 documents with 384-dimensional vectors,
// set against one pass over the same vectors in memory, and an indexing run with an instant
// embedder.
//
// vs_pass is a query's time divided by the time of one plain pass that reads every float of the same
// vectors laid out in one array. VectorPass shows a pass that takes the dot product of the query with
// every vector, the least work a vector search over them can do.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/fs.h"
#include "kb/docset.h"
#include "kb/indexer.h"
#include "kb/retriever.h"
#include "kb/score.h"

namespace tessarune::kb {
namespace {

constexpr size_t kDim = 384;
constexpr int kTopK = 5;

// A folder removed with everything in it at exit.
class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/kb-bench-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (!made) std::abort();
    path_ = made;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

// Pronounceable words, so that terms match some documents and miss most.
class Words {
 public:
  explicit Words(uint32_t seed) : rng_(seed) {
    static const char* syllables[] = {"ka", "lo", "mi", "ne", "ru",  "sa", "ti",  "vo",  "de",  "fu",
                                      "ga", "hi", "jo", "pe", "qui", "ze", "bra", "cle", "dri", "sto"};
    for (int i = 0; i < 4000; ++i) {
      std::string w;
      for (int s = 0; s < 2 + i % 3; ++s) w += syllables[rng_() % 20];
      vocab_.push_back(std::move(w));
    }
  }
  std::string word() { return vocab_[rng_() % vocab_.size()]; }
  std::string phrase(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " " : "") + word();
    return out;
  }
  std::vector<float> vector() {
    std::normal_distribution<float> d;
    std::vector<float> v(kDim);
    for (float& x : v) x = d(rng_);
    return v;
  }
  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
  std::vector<std::string> vocab_;
};

Entry synthetic(Words& w, size_t i) {
  Entry e{.Path = fmt::format("area{:03}/doc{:06}.md", i / 1000, i),
          .Title = w.phrase(3),
          .Summary = w.phrase(14) + ".",
          .MTime = 1,
          .Size = 1};
  for (int s = 0; s < 5; ++s) e.Sections.push_back({w.phrase(2), 10 * (s + 1)});
  e.Links = {fmt::format("area{:03}/doc{:06}.md", (i + 7) / 1000, i + 7)};
  return e;
}

// An embedder that answers at once.
class InstantEmbedder final : public framework::Embedder {
 public:
  explicit InstantEmbedder(std::vector<float> v) : v_(v.begin(), v.end()) {}
  Result<std::vector<std::vector<double>>> embed_strings(const Context&, std::span<const std::string> texts,
                                                         const framework::EmbedOptions&) override {
    return std::vector<std::vector<double>>(texts.size(), v_);
  }
  std::string type() const override { return "Instant"; }

 private:
  std::vector<double> v_;
};

struct Index {
  std::shared_ptr<Store> store;
  std::shared_ptr<FileRetriever> retriever;
  std::vector<float> query_vector;
  std::string query;
};

// One store of n documents per size, made on first use.
Index& indexOf(size_t n) {
  static std::map<size_t, Index> made;
  auto it = made.find(n);
  if (it != made.end()) return it->second;
  Words w(static_cast<uint32_t>(n));
  ReconcileRequest req{.Corpus = "docs"};
  for (size_t i = 0; i < n; ++i) req.Fresh.push_back(synthetic(w, i));
  std::map<std::string, ComputedVector> vectors;
  for (const Entry& e : req.Fresh) vectors[e.Path] = {Vector(w.vector()), e.EmbedText()};
  req.Embed = [&vectors](const Context&, const std::vector<Entry>&) {
    return Result<std::map<std::string, ComputedVector>>(std::move(vectors));
  };
  Index idx;
  idx.store = NewStore(fmt::format("{}/index-{}", scratch().path(), n)).value();
  if (!idx.store->Reconcile(Context(), req)) std::abort();
  // Served as a server serves it: opened from the files on disk.
  const std::string dir = idx.store->Dir();
  (void)idx.store->Close();
  idx.store = NewStore(dir).value();
  idx.query_vector = w.vector();
  idx.query = "How does " + w.word() + " relate to the " + w.word() + " and " + w.word() + " settings?";
  idx.retriever =
      NewRetriever(Context(), std::make_shared<RetrieverConfig>(RetrieverConfig{
                                  .Store = idx.store,
                                  .ReturnFields = {"content", "source", "kb_entry"},
                                  .TopK = kTopK,
                                  .Embedding = std::make_shared<InstantEmbedder>(idx.query_vector)}))
          .value();
  return made.emplace(n, std::move(idx)).first->second;
}

double secondsOf(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The document vectors side by side in one array: the plainest pass over them there is.
std::vector<float> flat(const Index& idx) {
  std::vector<float> out;
  for (const docState& d : idx.store->Docs())
    out.insert(out.end(), d.Vector.values().begin(), d.Vector.values().end());
  return out;
}

double vectorPass(const std::vector<float>& vectors, const std::vector<float>& query) {
  double sum = 0;
  for (size_t at = 0; at < vectors.size(); at += kDim) sum += dot({vectors.data() + at, kDim}, query);
  return sum;
}

// Every float read once and added up in eight running sums: what memory alone allows.
float readPass(const std::vector<float>& vectors) {
  float acc[8] = {};
  for (size_t i = 0; i + 8 <= vectors.size(); i += 8) {
    for (size_t j = 0; j < 8; ++j) acc[j] += vectors[i + j];
  }
  return acc[0] + acc[1] + acc[2] + acc[3] + acc[4] + acc[5] + acc[6] + acc[7];
}

void BM_VectorPass(benchmark::State& state) {
  const Index& idx = indexOf(static_cast<size_t>(state.range(0)));
  const std::vector<float> vectors = flat(idx);
  for (auto _ : state) benchmark::DoNotOptimize(vectorPass(vectors, idx.query_vector));
}

void BM_ReadPass(benchmark::State& state) {
  const std::vector<float> vectors = flat(indexOf(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(readPass(vectors));
}

// Each query is followed by a read pass over the same vectors laid out in one array, so that both
// run under the same load of the machine; vs_pass is the ratio of their mean times.
void BM_Retrieve(benchmark::State& state) {
  Index& idx = indexOf(static_cast<size_t>(state.range(0)));
  const std::vector<float> vectors = flat(idx);
  (void)idx.retriever->retrieve(Context(), idx.query, {});  // the snapshot is made once per store state
  double queries = 0, passes = 0;
  for (auto _ : state) {
    const double t = secondsOf([&] {
      auto docs = idx.retriever->retrieve(Context(), idx.query, {});
      if (!docs || docs->size() != kTopK) std::abort();
      benchmark::DoNotOptimize(docs);
    });
    state.SetIterationTime(t);
    queries += t;
    passes += secondsOf([&] { benchmark::DoNotOptimize(readPass(vectors)); });
  }
  state.counters["vs_pass"] = queries / passes;
  state.counters["pass_ms"] = passes / static_cast<double>(state.iterations()) * 1e3;
}

// What the first query after a change of the index pays once: the snapshot queries share.
void BM_Snapshot(benchmark::State& state) {
  const Index& idx = indexOf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<docState> docs = idx.store->Docs();
    state.ResumeTiming();
    benchmark::DoNotOptimize(makeDocSet(std::move(docs)));
  }
}

// A whole-corpus run over files on disk into a fresh index, and the unchanged run after it.
void BM_IndexRun(benchmark::State& state) {
  const auto files = static_cast<size_t>(state.range(0));
  const bool again = state.range(1) != 0;
  const std::string corpus = fmt::format("{}/corpus-{}", scratch().path(), files);
  if (!fs::exists(corpus)) {
    Words w(1);
    for (size_t i = 0; i < files; ++i) {
      const Entry e = synthetic(w, i);
      std::string text = fmt::format("# {}\n\n## Summary\n\n{}\n", e.Title, e.Summary);
      for (const Section& s : e.Sections) text += fmt::format("\n## {}\n\n{}\n", s.Title, w.phrase(40));
      text += fmt::format("\nSee [the next one](../{}).\n", e.Links[0]);
      const std::string p = fmt::format("{}/{}", corpus, e.Path);
      if (!fs::make_dirs(p.substr(0, p.rfind('/')))) std::abort();
      FILE* f = std::fopen(p.c_str(), "w");
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  }
  Words w(2);
  auto embedder = std::make_shared<InstantEmbedder>(w.vector());
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = fmt::format("{}/run-{}-{}-{}", scratch().path(), files, again, round++);
    auto store = NewStore(dir).value();
    auto indexer =
        NewIndexer(Context(),
                   std::make_shared<IndexerConfig>(IndexerConfig{.Store = store, .Embedding = embedder}))
            .value();
    if (again && !indexer->Index(Context(), corpus, {}, {})) std::abort();
    state.ResumeTiming();
    auto r = indexer->Index(Context(), corpus, {}, {});
    if (!r || r->Files != static_cast<int64_t>(files)) std::abort();
    state.PauseTiming();
    (void)store->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.ResumeTiming();
  }
  state.counters["per_file"] =
      benchmark::Counter(static_cast<double>(files),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_ReadPass)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorPass)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Retrieve)->Arg(10'000)->Arg(100'000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Snapshot)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexRun)->Args({2'000, 0})->Args({2'000, 1})->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tessarune::kb

BENCHMARK_MAIN();
