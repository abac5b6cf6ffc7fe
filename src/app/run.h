#ifndef DATAFIX_APP_RUN_H_
#define DATAFIX_APP_RUN_H_

namespace datafix {

// The whole run: corrects the unit files, then adds the replacement rule for
// "армированой". Reports nothing and never throws; whatever fails is left undone and the
// next correction still runs.
void Main();

}  // namespace datafix

#endif  // DATAFIX_APP_RUN_H_
