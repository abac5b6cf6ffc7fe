#ifndef DATAFIX_APP_RUN_H_
#define DATAFIX_APP_RUN_H_

namespace datafix {

// The bits of the exit status: what a run may have left undone.
// Some unit file may still hold the mistyped unit symbol.
constexpr int kUnitFilesLeft = 1;
// The replacement list may still lack the rule.
constexpr int kRuleMissing = 2;

// The whole run: corrects the unit files, then adds the replacement rule for
// "армированой". Prints nothing and never throws; whatever fails is left undone and the
// next correction still runs. Gives the exit status: 0 when the data is corrected, else
// the bits of what may be left.
int Main();

}  // namespace datafix

#endif  // DATAFIX_APP_RUN_H_
