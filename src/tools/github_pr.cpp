#include "tools/github_pr.hpp"

#include <filesystem>

#include "tools/git_runner.hpp"

namespace kestrune::tools {

std::vector<std::string> pr_list_args(std::string_view filter) {
    std::vector<std::string> args = {"pr",      "list", "--json", "number,title,author,state,isDraft,updatedAt,headRefName,reviewDecision",
                                     "--limit", "50"};
    if (filter == "review") {
        args.insert(args.end(), {"--search", "review-requested:@me"});
    } else if (filter == "mine") {
        args.insert(args.end(), {"--author", "@me"});
    }
    return args;
}

std::vector<std::string> pr_view_args(uint32_t number) {
    return {"pr", "view", std::to_string(number), "--json",
            "number,title,body,author,state,baseRefName,headRefName,additions,deletions,changedFiles,url,updatedAt"};
}

namespace github_pr_detail {

core::Result<std::string> gh_in(const WorkspaceRoot& root, const std::vector<std::string>& args,
                                const core::CancellationToken& cancel) {
    // gh looks for the repository upwards itself: it is given the one the workspace holds.
    const std::filesystem::path repository = TRY(require_git_root(root));
    return checked_text(run_gh(repository, args, cancel));
}

}  // namespace github_pr_detail

core::Result<std::string> list_pull_requests(const WorkspaceRoot& root, std::string_view filter,
                                             const core::CancellationToken& cancel) {
    return github_pr_detail::gh_in(root, pr_list_args(filter), cancel);
}

core::Result<std::string> view_pull_request(const WorkspaceRoot& root, uint32_t number,
                                            const core::CancellationToken& cancel) {
    return github_pr_detail::gh_in(root, pr_view_args(number), cancel);
}

}  // namespace kestrune::tools
