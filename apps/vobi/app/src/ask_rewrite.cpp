/*
 * Both commands fail at once with the same fixed error text and read none of their arguments, so a
 * caller gets the error branch whatever it passes.
 */
#include "vobi-app/ask_rewrite.hpp"

// Stand-in until the commands land.
namespace vobi::app {

std::expected<std::string, std::string> run_ask_command(const AppModels&, std::string_view, AskRecipe,
                                                        std::string_view) {
    return std::unexpected(std::string("notes model not ready"));
}
std::expected<void, std::string> run_rewrite_command(const AppModels&, std::string_view, NotesTemplate) {
    return std::unexpected(std::string("notes model not ready"));
}

}  // namespace vobi::app
