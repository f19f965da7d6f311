#include "AppWindows.h"

#include "ui/graph/RepaintLimiter.h"

#include "ui/dialogs/UnitAbout.h"
#include "ui/fills/UnitFills.h"
#include "ui/graph/UnitGraph.h"
#include "ui/main/UnitMain.h"

#include <QLineEdit>

namespace ambrel {

AppWindows::AppWindows()
{
    main = std::make_unique<TFormMain>();
    TFormMain* m = main.get();
    graph = std::make_unique<TFormGraph>([m] { return m->EditOutputPath->text(); });
    about = std::make_unique<TFormAbout>();
    fills = std::make_unique<TFormFills>();
    main->setWindows(graph.get(), about.get(), fills.get());
    // Ten pictures a second follow the machine as fast as a reader can.
    new RepaintLimiter(main.get(), RepaintIntervalMs);
    new RepaintLimiter(graph.get(), RepaintIntervalMs);
}

AppWindows::~AppWindows()
{
    // The main window's link may still point at the graph: it goes first.
    main.reset();
    graph.reset();
    about.reset();
    fills.reset();
}

} // namespace ambrel
