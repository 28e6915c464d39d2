// Grouping the summary lines of a call of ideas.
#include <gtest/gtest.h>

#include "vobi-core/notes/summary_groups.hpp"

using namespace vobi;
using Lines = std::vector<std::string>;
using Groups = std::vector<NoteGroup>;

namespace {

// The braces follow the field order of NoteGroup, indices before name, which is the reverse of the
// parameters here.
NoteGroup named(std::string name, std::vector<std::size_t> indices) { return {std::move(indices), std::move(name)}; }
// An absent name, not an empty one, marks the group of lines that name nothing.
NoteGroup unnamed(std::vector<std::size_t> indices) { return {std::move(indices), std::nullopt}; }

TEST(SummaryGroups, WhatEachLineNames) {
    struct Case {
        const char* what;
        Lines lines;
        Groups groups;
    };
    const Case cases[] = {
        {"lead-ins and keywords", {"Another idea, for the garden: raised beds", "Autre idée, pour le jardin, bacs"},
         {named("the garden", {0}), named("le jardin", {1})}},
        {"a marker in two cases is one group", {"#launch: book the venue", "#Launch, print flyers", "plain line"},
         {named("launch", {0, 1}), unnamed({2})}},
        {"the later keyword wins", {"Idea for project Apollo: rename the app", "x"},
         {named("Apollo", {0}), unnamed({1})}},
        {"a keyword not followed by a space", {"for: nothing", "topic Moon: go"}, {unnamed({0}), named("Moon", {1})}},
        {"nothing after the colon", {"for x:", "topic Moon: go"}, {unnamed({0}), named("Moon", {1})}},
        {"five words are no name", {"for one two three four five: x", "topic Moon: go"},
         {unnamed({0}), named("Moon", {1})}},
        {"four words are", {"for one two three four: x", "topic Moon: go"},
         {named("one two three four", {0}), named("Moon", {1})}},
        {"49 characters are no name", {"for " + std::string(49, 'a') + ": x", "topic Moon: go"},
         {unnamed({0}), named("Moon", {1})}},
        {"the unnamed group stands where its first line does", {"a", "topic Moon: go", "b"},
         {unnamed({0, 2}), named("Moon", {1})}},
        {"one group is no grouping", {"#launch: a", "#launch: b", "#LAUNCH: c"}, {}},
        {"two named and one not", {"#launch: a", "plain", "#launch: b"}, {named("launch", {0, 2}), unnamed({1})}},
        {"no lines", {}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(note_groups_of_call(c.lines), c.groups) << c.what;
}

}  // namespace
