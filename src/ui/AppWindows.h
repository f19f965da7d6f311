#pragma once

#include <memory>

namespace ambrel {

class TFormMain;
class TFormGraph;
class TFormAbout;
class TFormFills;

// The program's three windows, created in their order: main, graph, About.
struct AppWindows {
    static constexpr int RepaintIntervalMs = 100;

    AppWindows();
    ~AppWindows();
    std::unique_ptr<TFormMain> main;
    std::unique_ptr<TFormGraph> graph;
    std::unique_ptr<TFormAbout> about;
    std::unique_ptr<TFormFills> fills; // the fill report, beyond the three
};

} // namespace ambrel
