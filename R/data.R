# Documentation of the data sets shipped in data/. They are rebuilt from
# plain CSV copies by tools/make-data.R; every variable is a factor whose
# level order is the order of the original codes.

#' Carcinoma of the uterine cervix rated by seven pathologists
#'
#' Seven pathologists (A to G) each classified the same 118 slides as showing
#' carcinoma of the uterine cervix or not. The raters disagree often, and
#' some of them agree with each other more than a single "true diagnosis"
#' would explain, which makes the data a classical test of latent class
#' models and of their extensions to dependent ratings.
#'
#' @format A data frame with 118 rows (slides) and 7 factors, one per
#'   pathologist, each with the levels `"no"` and `"yes"` (carcinoma
#'   diagnosed):
#'   \describe{
#'     \item{A, B, C, D, E, F, G}{the rating of each pathologist.}
#'   }
#'   The 118 rows hold 20 distinct rating patterns.
#'
#' @source Agresti, A. (2002). *Categorical Data Analysis*, 2nd ed. Wiley,
#'   New York. Table 13.1, p. 542.
#'
#'   Converted from the file `data/carcinoma.rda` of the R package
#'   \pkg{poLCA} (version 1.6.0.2), whose codes 1 = no and 2 = yes are the
#'   level order here. The table `uterinecarcinoma` of the R package
#'   \pkg{randomLCA} holds the same 118 ratings.
#'
#' @examples
#' data(carcinoma)
#' summary(carcinoma)
#' # how many pathologists diagnosed carcinoma on each slide
#' table(rowSums(carcinoma == "yes"))
#' @keywords datasets
#' @md
#' @docType data
#' @name carcinoma
#' @usage data(carcinoma)
NULL

#' Attitudes toward surveys, 1982 General Social Survey
#'
#' Answers of 1202 respondents of the 1982 General Social Survey to two
#' questions about surveys, with two ratings of the respondent made by the
#' interviewer.
#'
#' @format A data frame with 1202 rows (respondents) and 4 factors:
#'   \describe{
#'     \item{PURPOSE}{opinion of the purpose of surveys: `"Good"`,
#'       `"Depends"`, `"Waste of time"`.}
#'     \item{ACCURACY}{opinion of the accuracy of surveys: `"Mostly true"`,
#'       `"Not true"`.}
#'     \item{UNDERSTA}{the respondent's understanding of the questions, as
#'       rated by the interviewer: `"Good"`, `"Fair/Poor"`.}
#'     \item{COOPERAT}{the respondent's cooperation, as rated by the
#'       interviewer: `"Interested"`, `"Cooperative"`, `"Impatient"`.}
#'   }
#'   The 1202 rows hold 33 distinct answer patterns of the 36 possible.
#'
#' @source McCutcheon, A. L. (1987). *Latent Class Analysis*. Sage
#'   University Paper series on Quantitative Applications in the Social
#'   Sciences, 07-064. Sage, Newbury Park, CA. p. 30.
#'
#'   Converted from the file `data/gss82.rda` of the R package \pkg{poLCA}
#'   (version 1.6.0.2); the level order is the order of its factor codes.
#'
#' @examples
#' data(gss82)
#' summary(gss82)
#' with(gss82, table(PURPOSE, ACCURACY))
#' @keywords datasets
#' @md
#' @docType data
#' @name gss82
#' @usage data(gss82)
NULL

#' Caries diagnosed by five dentists on dental X-rays
#'
#' Five dentists each examined the same 3869 dental X-rays and reported
#' whether they saw caries.
#'
#' @format A data frame with 3869 rows (X-rays) and 5 factors, one per
#'   dentist, each with the levels `"no"` and `"yes"` (caries diagnosed):
#'   \describe{
#'     \item{V1, V2, V3, V4, V5}{the diagnosis of each dentist.}
#'   }
#'   The data were published as a table of the 32 rating patterns with their
#'   counts; the rows here are those patterns repeated by their counts, so
#'   the order of the rows carries no information.
#'
#' @source Handelman, S. L., Leverett, D. H., Espeland, M. A. and Curzon,
#'   J. A. (1986). *Journal of the American Dental Association*, 113,
#'   751--754.
#'
#'   Converted from the file `data/dentistry.rda` of the R package
#'   \pkg{randomLCA} (version 1.1-4), a table of 32 patterns with their
#'   frequencies coded 0 = no, 1 = yes.
#'
#' @references Espeland, M. A. and Handelman, S. L. (1989). Using latent
#'   class models to characterize and assess relative error in discrete
#'   distributions. *Biometrics*, 45, 587--599.
#'
#'   Qu, Y., Tan, M. and Kutner, M. H. (1996). Random effects models in
#'   latent class analysis for evaluating accuracy of diagnostic tests.
#'   *Biometrics*, 52, 797--810.
#' @examples
#' data(dentistry)
#' summary(dentistry)
#' # agreement of the first two dentists
#' with(dentistry, table(V1, V2))
#' @keywords datasets
#' @md
#' @docType data
#' @name dentistry
#' @usage data(dentistry)
NULL

#' Behavioural and psychological symptoms of Alzheimer's disease
#'
#' The presence or absence of six symptoms recorded for 240 patients with
#' Alzheimer's disease.
#'
#' @format A data frame with 240 rows (patients) and 6 factors, each with
#'   the levels `"absent"` and `"present"`:
#'   \describe{
#'     \item{Hallucination}{hallucination.}
#'     \item{Activity}{activity disturbance.}
#'     \item{Aggression}{aggression.}
#'     \item{Agitation}{agitation.}
#'     \item{Diurnal}{diurnal rhythm disturbance.}
#'     \item{Affective}{affective disturbance.}
#'   }
#'   The 240 rows hold 39 distinct symptom patterns.
#'
#' @source Moran, M., Walsh, C., Lynch, A., Coen, R. F., Coakley, D. and
#'   Lawlor, B. A. (2004). *International Journal of Geriatric Psychiatry*,
#'   19(4), 359--364.
#'
#'   Converted from the file `data/Alzheimer.rda` of the R package
#'   \pkg{BayesLCA} (version 1.9), coded 0 = absent, 1 = present.
#'
#' @references Walsh, C. (2006). Latent class analysis identification of
#'   syndromes in Alzheimer's disease: a Bayesian approach.
#'   *Metodoloski zvezki -- Advances in Methodology and Statistics*, 3(1),
#'   147--162.
#' @examples
#' data(alzheimer)
#' summary(alzheimer)
#' # number of symptoms per patient
#' table(rowSums(alzheimer == "present"))
#' @keywords datasets
#' @md
#' @docType data
#' @name alzheimer
#' @usage data(alzheimer)
NULL

#' Universalistic and particularistic values in role conflicts
#'
#' Answers of 216 respondents to four situations of role conflict (items A
#' to D): in each, the respondent chose either the particularistic answer
#' (loyalty to a friend) or the universalistic one (obligation to society).
#'
#' @format A data frame with 216 rows (respondents) and 4 factors, each with
#'   the levels `"particularistic"` and `"universalistic"`:
#'   \describe{
#'     \item{A, B, C, D}{the answer to each situation.}
#'   }
#'   The 216 rows hold all 16 possible answer patterns.
#'
#' @source Stouffer, S. A. and Toby, J. (1951). Role conflict and
#'   personality. *American Journal of Sociology*, 56, 395--406.
#'
#'   Converted from the file `data/values.rda` of the R package \pkg{poLCA}
#'   (version 1.6.0.2), whose codes 1 = particularistic and
#'   2 = universalistic are the level order here.
#'
#' @references Goodman, L. A. (1974). Exploratory latent structure analysis
#'   using both identifiable and unidentifiable models. *Biometrika*, 61,
#'   215--231.
#'
#'   Goodman, L. A. (2002). Latent class analysis: the empirical study of
#'   latent types, latent variables, and latent structures. In
#'   J. A. Hagenaars and A. L. McCutcheon (eds), *Applied Latent Class
#'   Analysis*, Cambridge University Press. Table 4, p. 14.
#' @examples
#' data(values)
#' summary(values)
#' # number of universalistic answers per respondent
#' table(rowSums(values == "universalistic"))
#' @keywords datasets
#' @md
#' @docType data
#' @name values
#' @usage data(values)
NULL

#' Academic dishonesty among university students
#'
#' Answers of 319 undergraduate students to four questions about cheating.
#'
#' @format A data frame with 319 rows (students) and 4 factors, each with
#'   the levels `"no"` and `"yes"`:
#'   \describe{
#'     \item{LIEEXAM}{lied to avoid taking an exam.}
#'     \item{LIEPAPER}{lied to avoid handing in a term paper on time.}
#'     \item{FRAUD}{bought a term paper or obtained a copy of an exam in
#'       advance.}
#'     \item{COPYEXAM}{copied answers from another student during an exam.}
#'   }
#'   The 319 rows hold all 16 possible answer patterns.
#'
#' @source Dayton, C. M. (1998). *Latent Class Scaling Analysis*. Sage
#'   University Paper series on Quantitative Applications in the Social
#'   Sciences, 07-126. Sage, Thousand Oaks, CA. pp. 33 and 85.
#'
#'   Converted from the file `data/cheating.rda` of the R package
#'   \pkg{poLCA} (version 1.6.0.2), whose codes 1 = no and 2 = yes are the
#'   level order here; its covariate `GPA`, which has missing values, is
#'   left out.
#' @examples
#' data(cheating)
#' summary(cheating)
#' with(cheating, table(LIEEXAM, LIEPAPER))
#' @keywords datasets
#' @md
#' @docType data
#' @name cheating
#' @usage data(cheating)
NULL

#' Four diagnostic criteria of myocardial infarction
#'
#' The results of four diagnostic criteria of myocardial infarction for 94
#' patients.
#'
#' @format A data frame with 94 rows (patients) and 4 factors, each with the
#'   levels `"negative"` and `"positive"`:
#'   \describe{
#'     \item{Q.wave}{Q-wave on the electrocardiogram.}
#'     \item{History}{clinical history.}
#'     \item{LDH}{lactate dehydrogenase level.}
#'     \item{CPK}{creatine phosphokinase level.}
#'   }
#'   The data were published as a table of 11 patterns with their counts;
#'   the rows here are those patterns repeated by their counts, so the
#'   order of the rows carries no information.
#'
#' @source Rindskopf, D. and Rindskopf, W. (1986). The value of latent class
#'   analysis in medical diagnosis. *Statistics in Medicine*, 5, 21--27.
#'
#'   Converted from the file `data/myocardial.rda` of the R package
#'   \pkg{randomLCA} (version 1.1-4), a table of 11 patterns with their
#'   frequencies coded 0 = negative, 1 = positive.
#'
#' @references Galen, R. S. and Gambino, S. R. (1975). *Beyond Normality:
#'   the Predictive Value and Efficiency of Medical Diagnoses*. Wiley, New
#'   York.
#' @examples
#' data(myocardial)
#' summary(myocardial)
#' with(myocardial, table(LDH, CPK))
#' @keywords datasets
#' @md
#' @docType data
#' @name myocardial
#' @usage data(myocardial)
NULL

#' Four bioassays of HIV infection
#'
#' The results of four bioassays of HIV infection on 428 serum samples.
#'
#' @format A data frame with 428 rows (serum samples) and 4 factors, one per
#'   assay, each with the levels `"negative"` and `"positive"`:
#'   \describe{
#'     \item{V1, V2, V3, V4}{the result of each assay.}
#'   }
#'   The data were published as a table of the 16 patterns with their
#'   counts, 7 of them zero; the 428 rows here are the 9 observed patterns
#'   repeated by their counts, so the order of the rows carries no
#'   information.
#'
#' @source Alvord, W. G. et al. (1988). *AIDS Research and Human
#'   Retroviruses*, 4, 295--304.
#'
#'   Converted from the file `data/hivtests.rda` of the R package
#'   \pkg{randomLCA} (version 1.1-4), a table of 16 patterns with their
#'   frequencies coded 0 = negative, 1 = positive.
#'
#' @references Qu, Y., Tan, M. and Kutner, M. H. (1996). Random effects
#'   models in latent class analysis for evaluating accuracy of diagnostic
#'   tests. *Biometrics*, 52, 797--810.
#' @examples
#' data(hivtests)
#' summary(hivtests)
#' # the observed result patterns and their counts
#' table(do.call(paste0, lapply(hivtests, function(v) substr(v, 1, 1))))
#' @keywords datasets
#' @md
#' @docType data
#' @name hivtests
#' @usage data(hivtests)
NULL
