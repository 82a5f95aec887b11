#pragma once

namespace nijiori {

// The program's window icon, a 16x16 GIF89a (transparent ground) as one line of base64
// text, NUL-terminated. Tk takes it as it is:
//     image create photo -data $ICON_GIF_BASE64
//     wm iconphoto . $image
// tools/make_icons.py draws it and writes icon_data.cpp.
extern char const ICON_GIF_BASE64[];

}
