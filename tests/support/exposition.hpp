#pragma once
// The Prometheus text exposition format read back, strictly: every family's HELP and TYPE lines
// before its samples, every sample of a family named after it, labels quoted and escaped. What a
// Prometheus server would refuse to read, this refuses too, naming the line.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vemra::testing {

struct Sample {
  std::string name;                           // the family's name, or it with _bucket, _sum or _count
  std::map<std::string, std::string> labels;  // unescaped
  double value = 0;
};

struct Family {
  std::string name;
  std::string help;
  std::string type;  // counter, gauge, histogram, summary or untyped
  std::vector<Sample> samples;
};

struct Exposition {
  std::vector<Family> families;
  // The family of that name, if the page has it.
  const Family* family(const std::string& name) const;
  // The value of the sample with exactly these labels; none when there is no such sample.
  std::optional<double> value(const std::string& name, const std::map<std::string, std::string>& labels = {}) const;
};

struct ExpositionError {
  std::string message;  // what is wrong, and the line
};

// The page read, or why it cannot be.
std::optional<Exposition> parse_exposition(const std::string& page, ExpositionError& error);

// One histogram of a family: its buckets by upper bound (+Inf as infinity), its sum and count.
struct HistogramSample {
  std::vector<std::pair<double, double>> buckets;  // (le, cumulative count), in the page's order
  double sum = 0;
  double count = 0;
};
std::optional<HistogramSample> histogram(const Exposition& page, const std::string& name,
                                         const std::map<std::string, std::string>& labels = {});

}  // namespace vemra::testing
