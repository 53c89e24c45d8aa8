/* Nothing but the public header: it must bring everything it needs. */
#include "kq6082.h"

int kq6082_header_alone(void);
int kq6082_header_alone(void) {
    DeviceHandle handle = {0, 0};
    return handle.usb_handle == 0 && sizeof(RfParams) == 24 ? KQ6082_OK : KQ6082_ERR_USB;
}
