// Resource ids of the configuration program: dialogs, strings, the icon and
// the controls the program addresses.
#pragma once

#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_VYRZIDICONFIG_DIALOG 102
#define IDR_MAINFRAME 128
#define IDD_SELECT_COM_PORT 131
#define IDD_TC_CONFIG 133
#define IDD_TC_OPTIONS 134
#define IDD_TC_SOURCE 135
#define IDD_NMEA_CONFIG 136
#define IDD_NMEA_PORT_SETTINGS 137

// The About entry of the main dialog's system menu.
#define IDM_ABOUTBOX 0x0010

// Main dialog.
#define IDC_RUN_WIZARD 1001

// Wizard pages.
#define IDC_PREVIOUS 1014
#define IDC_LOSS_NOTIFY 1002
#define IDC_UTC 1003
#define IDC_OTHER_ZONE 1004
#define IDC_TZ_LIST 1005
#define IDC_TZ_LABEL 1006
#define IDC_DST_END 1009
#define IDC_DST_START 1010
#define IDC_DST_ENCODED 1011
#define IDC_SMPTE_IGNORE_DATE 1017
#define IDC_SMPTE_309M_ZONE 1018
#define IDC_SMPTE_LEITCH 1019
#define IDC_SMPTE_309M_NO_ZONE 1020
#define IDC_IRIG_IGNORE_DATE 1021
#define IDC_IRIG_DAY_OF_YEAR 1022
#define IDC_IRIG_IEEE1344 1023
#define IDC_COM_PORT_LIST 1018
#define IDC_COM_PRESENT_ONLY 1019
#define IDC_COM_PREVIOUS 1020

// NMEA configuration.
#define IDC_NMEA_ZDA 1442
#define IDC_NMEA_GSV 1258
#define IDC_NMEA_GGA 1331
#define IDC_NMEA_GLL 1328
#define IDC_NMEA_GSA 1417
#define IDC_NMEA_RMC 1439
#define IDC_NMEA_VTG 1440
#define IDC_NMEA_GST 1443
#define IDC_NMEA_PORT_SETTINGS 1441

// COM port settings for NMEA output.
#define IDC_NMEA_PORT_LIST 1024
#define IDC_NMEA_PRESENT_ONLY 1025
#define IDC_BAUD_4800 1436
#define IDC_BAUD_9600 1258
#define IDC_BAUD_19200 1331
#define IDC_BAUD_38400 1328
#define IDC_BAUD_57600 1417
#define IDC_BAUD_115200 1492
#define IDC_PARITY_NONE 1429
#define IDC_PARITY_ODD 1430
#define IDC_PARITY_EVEN 1431
#define IDC_DATA_BITS_7 1432
#define IDC_DATA_BITS_8 1433
#define IDC_STOP_BITS_1 1434
#define IDC_STOP_BITS_2 1435
