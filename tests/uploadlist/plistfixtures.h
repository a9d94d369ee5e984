#pragma once

// Info.plist fixtures shared by the package-information tests.

#include <QByteArray>
#include <QString>

namespace PlistFixtures {

// An XML Info.plist with the kinds of value the window tells apart.
inline QByteArray XmlInfoPlist()
{
    return QByteArrayLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "\t<key>CFBundleIdentifier</key>\n"
        "\t<string>com.example.demo</string>\n"
        "\t<key>CFBundleDisplayName</key>\n"
        "\t<string>\xd0\x94\xd0\xb5\xd0\xbc\xd0\xbe</string>\n" // "Демо" in UTF-8
        "\t<key>UIRequiresFullScreen</key>\n"
        "\t<true/>\n"
        "\t<key>LSRequiresIPhoneOS</key>\n"
        "\t<false/>\n"
        "\t<key>CFBundleSignature</key>\n"
        "\t<string></string>\n"
        "\t<key>UIDeviceFamily</key>\n"
        "\t<array>\n"
        "\t\t<integer>1</integer>\n"
        "\t\t<integer>2</integer>\n"
        "\t</array>\n"
        "\t<key>CFBundleIcons</key>\n"
        "\t<dict>\n"
        "\t\t<key>CFBundlePrimaryIcon</key>\n"
        "\t\t<string>Icon</string>\n"
        "\t</dict>\n"
        "\t<key>CFBundleVersion</key>\n"
        "\t<integer>42</integer>\n"
        "\t<key>CFBundleVersion</key>\n"
        "\t<string>duplicate keys stay</string>\n"
        "</dict>\n"
        "</plist>\n");
}

// A binary property list ("bplist00") written by another tool (Python's plistlib), holding
// CFBundleIdentifier "com.example.bin", CFBundleName "Бинарь", UIFileSharingEnabled true,
// UIStatusBarHidden false, UIDeviceFamily [1, 2], CFBundleVersion "1.0", in that order.
inline QByteArray BinaryInfoPlist()
{
    return QByteArray::fromHex(
        "62706c6973743030d60102030405060708090a0b0e5f1012434642756e646c654964656e7469666965725c434642756e"
        "646c654e616d655f1014554946696c6553686172696e67456e61626c65645f1011554953746174757342617248696464"
        "656e5e554944657669636546616d696c795f100f434642756e646c6556657273696f6e5f100f636f6d2e6578616d706c"
        "652e62696e6604110438043d04300440044c0908a20c0d1001100253312e3008152a374e62718395a2a3a4a7a9ab0000"
        "000000000101000000000000000f000000000000000000000000000000af");
}

inline const char *kNotPlain = "[не простая строка, двойной клик для просмотра]";

} // namespace PlistFixtures
