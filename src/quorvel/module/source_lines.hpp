// The source line of every statement of the module's functions: the line a
// traceback entry shows when that statement fails.  These numbers are
// observable, so they stand here together, one namespace per function, in
// the order the statements run, for review against one another.  Each body
// file names its function's namespace as `line` and marks each statement
// with body.at(line::<statement>).
//
// The import statements' lines (8 to 23) stand with the modules they import,
// in the import table of initialisation.cpp.
#pragma once

namespace quorvel::lines {

// Initialisation's own statements.
namespace module {
constexpr int setup = 1;  // the set-up steps before the first statement, and binding __test__
constexpr int class_mssql = 39;
constexpr int main_check = 236;
}  // namespace module

namespace mssql_init {
constexpr int first = 40;
constexpr int set_host = 41;
constexpr int set_user = 42;
constexpr int set_pwd = 43;
constexpr int set_db = 44;
}  // namespace mssql_init

namespace mssql_get_connect {
constexpr int first = 46;
constexpr int test_db = 51;
constexpr int no_database = 52;
constexpr int connect = 53;
constexpr int cursor = 54;
constexpr int test_cursor = 55;
constexpr int no_cursor = 56;
}  // namespace mssql_get_connect

namespace mssql_exec_query {
constexpr int first = 60;
constexpr int query_connect = 65;
constexpr int query_execute = 66;
constexpr int query_fetch = 67;
constexpr int query_close = 70;
}  // namespace mssql_exec_query

namespace mssql_exec_non_query {
constexpr int first = 73;
constexpr int statement_connect = 83;
constexpr int statement_execute = 84;
constexpr int statement_commit = 85;
constexpr int statement_close = 86;
}  // namespace mssql_exec_non_query

namespace get_model_by_id {
constexpr int first = 89;
constexpr int helper = 90;
constexpr int query = 91;
constexpr int decode = 93;
}  // namespace get_model_by_id

namespace pca {
constexpr int first = 96;

// Standardisation and the model's loadings.
constexpr int standardise = 97;
constexpr int feat_value = 98;
constexpr int feat_vec = 99;
constexpr int k = 100;
constexpr int select_vec = 102;
constexpr int numbel_variable = 113;

// Statistic matrices, control limit and accumulators.
constexpr int residual_projector = 116;
constexpr int x_spe = 117;
constexpr int ii_copy = 142;
constexpr int ii_retained = 143;
constexpr int ii_residual = 144;
constexpr int diag_fai = 145;
constexpr int d_fai = 146;
constexpr int x_fai = 147;
constexpr int limit_line = 152;
constexpr int beta_path = 153;
constexpr int fai_list = 155;
constexpr int para_state = 156;
constexpr int para_length = 157;

// The per-sample pass.
constexpr int sample_loop = 164;
constexpr int sample_row = 165;
constexpr int progress_test = 166;
constexpr int progress_print = 167;
constexpr int combined_index = 172;
constexpr int lars = 174;
constexpr int beta_end = 175;
constexpr int candidates = 182;
constexpr int branch_many = 183;
constexpr int recon_r = 184;
constexpr int recon_r_keywords = 185;
constexpr int recon_r_list_test = 186;
constexpr int recon_r_take = 187;
constexpr int branch_few = 188;
constexpr int recon_r_l = 189;
constexpr int recon_r_l_take = 190;
constexpr int flag = 191;
constexpr int beta_new = 192;
constexpr int beta_append = 193;

// Reconstruction and the result record.
constexpr int stack_beta_path = 194;
constexpr int final_data = 197;
constexpr int recon_data = 198;
constexpr int error_data = 199;
constexpr int agreement_loop = 203;
constexpr int vector1 = 204;
constexpr int vector2 = 205;
constexpr int cosine = 206;
constexpr int agreement_mean = 207;
constexpr int items_data = 208;
constexpr int items_error_r = 209;
constexpr int items_spe_state = 210;
constexpr int result = 211;
}  // namespace pca

namespace get_history_value {
constexpr int first = 214;
constexpr int url = 215;
constexpr int headers = 217;
constexpr int split_points = 218;
constexpr int split_windows = 219;
constexpr int all_values = 220;
constexpr int point_loop = 221;
constexpr int window_loop = 222;
constexpr int start = 223;
constexpr int end = 224;
constexpr int params = 225;
constexpr int request = 226;
constexpr int clean_up = 227;
constexpr int decode = 228;
constexpr int row_loop = 230;
constexpr int row_value = 231;
constexpr int append_point = 232;
constexpr int matrix = 233;
}  // namespace get_history_value

// The demonstration driver, run after the main-module check.
namespace driver {
constexpr int request_text = 238;
constexpr int decode = 239;
constexpr int model_id = 240;
constexpr int version = 241;
constexpr int import_morvain = 242;
constexpr int version_test = 243;
constexpr int test_lookup = 244;
constexpr int versioned_lookup = 246;
constexpr int algorithm = 248;
constexpr int algorithm_test = 249;
constexpr int lock_list = 250;
constexpr int point_info = 251;
constexpr int lock_loop = 252;
constexpr int test_data = 258;
constexpr int points = 259;
constexpr int window = 260;
constexpr int interval = 261;
constexpr int model = 262;
constexpr int fetch = 263;
constexpr int start_clock = 264;
constexpr int monitor = 265;
constexpr int stop_clock = 266;
constexpr int report = 267;
}  // namespace driver

}  // namespace quorvel::lines
