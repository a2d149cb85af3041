// answers.h: service answers generated for the benchmarks. Every answer is a
// pure function of its arguments (a fixed-seed generator), so two runs and two
// machines measure the same bytes.
#ifndef LVPM_BENCH_ANSWERS_H
#define LVPM_BENCH_ANSWERS_H

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

// The listings whose cost grows with the account.
enum class Kind { files, folder, transfers };

struct KindInfo {
  const char *name;      // in benchmark names
  const char *path;      // the list path that routes a handler call here
  const char *endpoint;  // the request it makes
  const char *member;    // the answer's array of rows
};
const KindInfo &info(Kind k);

// item/listall with n files, folder/list with n rows (about one in ten a
// folder), transfer/list with n transfers (about one in ten still without a
// folder, so not listed).
std::string listing_answer(Kind k, std::size_t n);

// transfer/directdl offering rows files of a season pack. The largest file
// is row rows / 3; the last row is S<last_season>E<last_episode>.
struct DirectAnswer {
  std::string body;
  int last_season;
  int last_episode;
  std::string largest_name;  // basename of the largest file
  std::string last_name;     // basename of the last row
};
DirectAnswer directdl_answer(std::size_t rows);

std::string create_answer();
std::string details_answer();
std::string account_answer();

// A magnet link with a 40-digit hash, as a download configuration carries it.
std::string magnet_link();

// Release names as users' accounts hold them: episodes in the usual
// spellings, films, music, non-ASCII titles, names that need escaping.
std::vector<std::string> release_names(std::size_t n);

}  // namespace bench

#endif  // LVPM_BENCH_ANSWERS_H
