// The integer codes a failure throws, one name per meaning, and the helper
// that writes the FATAL entry and throws in one line.
//
// Every failure writes an entry "FATAL: " ... DiagStream::kEndEntry on the
// diagnostics stream and throws its code as an int; module constructors and
// the driver catch int. A number with two meanings has two names.
#pragma once

#include <string>

#include "framework/diag_stream.h"

namespace err {

inline constexpr int kMatrixAllocation = 1;      // memory for a matrix or the grids could not be allocated
inline constexpr int kUsage = 2;                 // bad command-line options
inline constexpr int kInvalidZoneCode = 3;       // a zone code outside 1..32767
inline constexpr int kRegionCode = 3;            // a region code outside its range
inline constexpr int kTooManyZones = 4;          // more zones than a table holds
inline constexpr int kTooManyRegions = 4;        // more regions than allowed
inline constexpr int kLogFileOpen = 5;           // a log file could not be opened
inline constexpr int kNoZoneCells = 7;           // a zone of the zone grid has no cell
inline constexpr int kCouplingEntry = 10;        // a coupling exchange entry is malformed
inline constexpr int kControlFileClose = 11;     // the control file could not be closed
inline constexpr int kPoolFull = 12;             // no free entry below 1000 in the grid pool
inline constexpr int kCouplingOpen = 14;         // a coupling file could not be opened
inline constexpr int kStatisticsOpen = 15;       // a statistics file could not be opened
inline constexpr int kStatisticsClose = 16;      // a statistics file could not be closed
inline constexpr int kControlFileEntry = 17;     // a control-file entry is missing or malformed
inline constexpr int kFileWrite = 18;            // writing a file failed
inline constexpr int kFileRead = 19;             // reading a file failed
inline constexpr int kGridOpen = 21;             // a grid or stack file could not be opened
inline constexpr int kGridContent = 22;          // a grid or stack file holds bad content
inline constexpr int kGridClose = 23;            // a grid or stack file could not be closed
inline constexpr int kGridGeometry = 24;         // a grid does not fit the model grid
inline constexpr int kHoleTooBig = 25;           // a hole in a grid is too big to fill
inline constexpr int kGridCreate = 26;           // a grid file could not be created for writing
inline constexpr int kNetcdf = 26;               // a netCDF operation failed
inline constexpr int kGridWriterClose = 27;      // a written grid file could not be closed
inline constexpr int kControlFileOpen = 28;      // a control or set-up file could not be opened
inline constexpr int kLanduseEntry = 29;         // a land-use table entry cannot be read
inline constexpr int kIrrigationEntry = 29;      // an irrigation table entry or schedule rule cannot be read
inline constexpr int kIrrigationCode = 31;       // an irrigation code of the grid is not in the table
inline constexpr int kSoilEntry = 29;            // a keyed soil table entry cannot be read
inline constexpr int kSoilPositionalEntry = 30;  // a positional soil table entry cannot be read
inline constexpr int kSoilLayerCount = 30;       // soil types differ in their number of layers
inline constexpr int kLanduseCode = 31;          // a land-use code missing from the land-use table
inline constexpr int kSoilCode = 32;             // a soil code of the soil-type grid is not in the table
inline constexpr int kGridNotFound = 33;         // a grid the caller needs is not in the pool
inline constexpr int kScenarioGrid = 48;         // a scenario grid of the interpolation cannot be read
inline constexpr int kMeteoInput = 49;           // a station, regression or grid-list file cannot be read
inline constexpr int kNetcdfReference = 50;      // a netCDF input not given as file<variable>step
inline constexpr int kMeteoInputClose = 50;      // a station, regression or grid-list file cannot be closed
inline constexpr int kStartDateMissing = 51;     // a meteorological input lacks the start date
inline constexpr int kStationDates = 52;         // station files of method 3 disagree in their dates
inline constexpr int kInterpolationMethod = 53;  // an interpolation method outside 1..12 or not available
inline constexpr int kAnisotropy = 54;           // interpolation anisotropy out of range
inline constexpr int kInterpolationDate = 52;    // the step's date differs from an interpolator's record
inline constexpr int kStationMesh = 70;          // the stations of a spline interpolation form no mesh
inline constexpr int kSplineKnots = 82;          // two knots of a spline interpolation coincide
inline constexpr int kNoGridName = 1050;         // interpolation method 9 has no grid name yet
inline constexpr int kHruWithoutMaster = 1032;   // a hydrologic response unit has no master cell here
inline constexpr int kHalfTime = 56;             // a tracer half time is not greater than 0
inline constexpr int kTracerValue = 56;          // a tracer key or value is missing or unusable
inline constexpr int kTooManyTracers = 58;       // more than 9 tracers
inline constexpr int kTracerNameTwice = 59;      // two tracers with the same short name
inline constexpr int kStepShorterThanShift = 63; // the time step is shorter than a time shift
inline constexpr int kStationFilesDisagree = 73;  // station files disagree in count, coordinates or dates
inline constexpr int kNoRelCellArea = 74;       // the interpolation needs the grid "RelCellArea"
inline constexpr int kStorageFile = 64;          // a storage content file or its note cannot be placed
inline constexpr int kStorageNoted = 71;         // the storage content file read holds a failed run's note
inline constexpr int kAppend = 65;               // appending to an output file failed
inline constexpr int kCellSize = 66;             // the cell size is not usable
inline constexpr int kMemory = 81;               // memory for a table could not be allocated
inline constexpr int kOutputListOrder = 97;      // subbasin codes of the output list not ascending
inline constexpr int kStop = 98;                 // the user stopped the run (Ctrl-C "cancel now")
inline constexpr int kOtherException = 103;      // an exception that is not an error code
inline constexpr int kMultilayerEntry = 110;     // a multilayer land-use entry cannot be read
inline constexpr int kMultilayerLayerCount = 111;  // multilayer land-use entries differ in layers
inline constexpr int kMultilayerNoLayers = 112;  // a multilayer land-use entry lacks Landuse_Layers
inline constexpr int kModuleSection = 104;       // a module's control-file section is unusable
inline constexpr int kPieceTable = 120;          // the strip piece table is inconsistent
inline constexpr int kNoGatheredCopy = 120;      // a distributed write has no gathered copy on process 0
inline constexpr int kEmptyProcess = 121;        // a process got no rows
inline constexpr int kNoZoneGrid = 121;          // the domain decomposition found no zone grid
inline constexpr int kExchangeMismatch = 122;    // an exchange between processes does not match
inline constexpr int kDayOfYear = 150;           // a day of the year outside 1..366
inline constexpr int kFixPoint = 151;            // a located land-use fix point out of range
inline constexpr int kShiftedFixPoint = 152;     // a shifted fix-point day outside -1..366
inline constexpr int kMonth = 154;               // a month outside 1..12
inline constexpr int kTimeSeriesValues = 201;    // a time-series row has bad values
inline constexpr int kTimeSeriesDate = 202;      // a time-series row has a bad date
inline constexpr int kMultilayerCode = 311;      // an unknown multilayer code
inline constexpr int kLayerCode = 312;           // a multilayer layer code missing from the land-use table, or an empty first layer
inline constexpr int kDiagnosticsOpen = 320;     // the diagnostics file could not be opened
inline constexpr int kCouplingReadGrid = 1001;   // a coupling grid could not be read
inline constexpr int kCouplingFile = 1002;       // an external coupling grid could not be renamed or deleted
inline constexpr int kCouplingBindRead = 1003;   // a coupling read entry names no pool grid
inline constexpr int kCouplingBindWrite = 1004;  // a coupling write entry names no pool grid
inline constexpr int kCouplingBindStatistic = 1005;  // a coupling entry names an unknown statistic
inline constexpr int kPointCountMismatch = 1006;  // point output: counts do not match
inline constexpr int kPointLevelMismatch = 1007;  // point output: levels do not match
inline constexpr int kPointFileCreate = 1007;     // point output: a file could not be created
inline constexpr int kPointOutsideGrid = 1008;    // point output: a point lies outside the grid
inline constexpr int kLevelCount = 1010;          // a stack exchange got no level count
inline constexpr int kSpinupUnitGrid = 1030;      // spin-up: no grid "HydrologicResponseUnits"
inline constexpr int kSpinupClasses = 1031;       // spin-up: more than 10000 classes in a grid
inline constexpr int kPrespinup = 1035;           // the pre-spin-up lacks the temperature interpolation
inline constexpr int kDumpFiles = 1061;           // invalid number of dump files on the command line
inline constexpr int kNetcdfTooManyFiles = 1100;  // too many netCDF output files
// Data assimilation (routing/data_assimilation.h).
inline constexpr int kAssimilationFile = 1200;         // list or observation file not opened
inline constexpr int kAssimilationDate = 1205;         // a record date that is no calendar date
inline constexpr int kAssimilationTarget = 1210;       // target grid of a grid rule missing
inline constexpr int kAssimilationLiquid = 1211;       // "snowstorage_liquid" missing for the split
inline constexpr int kAssimilationSolid = 1212;        // "snowstorage_solid" missing for the split
inline constexpr int kAssimilationGlacierTotal = 1214; // glacier total snow or glacier fraction missing
inline constexpr int kAssimilationGlacierSolid = 1215; // glacier solid snow missing
inline constexpr int kAssimilationGlacierLiquid = 1216;  // glacier liquid snow missing
inline constexpr int kAssimilationReservoir = 1220;    // reservoir rule not possible as written
inline constexpr int kAssimilationRule = 1299;         // key missing, record too short
inline constexpr int kModelTimeKey = 1301;        // "[model_time]" lacks a usable start or end
inline constexpr int kInterpolationStep = 1302;   // interpolation methods 2 and 3 need steps of 60 minutes or more


// Runs body and gives its outcome as an error code: 0 when it succeeds, the
// integer it throws, or kOtherException for any other exception. For the
// constructors that hand their failure back instead of throwing it.
template <typename F>
int code_of(F&& body) noexcept {
  try {
    body();
    return 0;
  } catch (int code) {
    return code;
  } catch (...) {
    return kOtherException;
  }
}

}  // namespace err

// Writes the entry "FATAL: <path> cannot be written: <the system's reason>"
// (with the folder named when it does not exist): the cause behind a
// prescribed "error creating/opening" entry of an output file. error_number
// is errno right after the failed open.
void log_output_file_reason(DiagStream& log, const std::string& path, int error_number);

// Ends the open FATAL entry with the end marker and throws code.
[[noreturn]] void end_fatal_entry(DiagStream& log, int code);

// A failure in one line: writes the entry "FATAL: " + parts + the end marker
// and throws code as an int, e.g.
//   fatal(*log, err::kGridOpen, "error opening ", path, " for reading");
template <typename... Parts>
[[noreturn]] void fatal(DiagStream& log, int code, const Parts&... parts) {
  log << "FATAL: ";
  ((log << parts), ...);
  end_fatal_entry(log, code);
}
